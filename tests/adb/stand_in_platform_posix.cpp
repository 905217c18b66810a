#include "tests/adb/stand_in_platform.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

void useBinaryOutput() {}

const char* standInConsoleState()
{
    return nullptr;
}

void startDetached(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (::fork() != 0)
        return;
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
        ::dup2(null, fd);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

std::string currentProcessId()
{
    return std::to_string(::getpid());
}

void appendWhole(const std::string& path, const std::string& line)
{
    const int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0)
        return;
    (void)!::write(file, line.data(), line.size());
    ::close(file);
}

std::string openDescriptors()
{
    // Asked one by one, so that looking opens no descriptor of its own.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t last = limit.rlim_cur == RLIM_INFINITY ? 65536 : std::min<rlim_t>(limit.rlim_cur, 65536);
    std::string open;
    for (rlim_t fd = 0; fd < last; ++fd) {
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1)
            open += (open.empty() ? "" : " ") + std::to_string(fd);
    }
    return open;
}
