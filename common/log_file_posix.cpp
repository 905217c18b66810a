#include "common/log_file.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common::detail {

const std::string_view kLineEnd = "\n";

std::optional<AppendFile> AppendFile::open(const std::string& path, Start start)
{
    // O_APPEND: every write lands at the end, also past another process's.
    // O_CLOEXEC: adb children must not hold the log open.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (start == Start::Empty ? O_TRUNC : 0);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0)
        return std::nullopt;
    return AppendFile(fd);
}

bool AppendFile::writeAll(const char* data, std::size_t left)
{
    while (left > 0) {
        const ssize_t written = ::write(static_cast<int>(m_handle), data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

std::uint64_t AppendFile::size() const
{
    struct stat status {};
    if (!isOpen() || ::fstat(static_cast<int>(m_handle), &status) != 0)
        return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

void AppendFile::close() noexcept
{
    if (isOpen())
        ::close(static_cast<int>(std::exchange(m_handle, kNoHandle)));
}

bool replaceFile(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace common::detail
