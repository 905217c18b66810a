/*
 * Starts programs with their output going to files, then either waits for them within a time limit
 * or keeps them running under an owner object. Both ways go through spawn and notice the end by
 * polling waitpid, since a plain waitpid has no timeout. In ChildProcess, m_pid holds the duty to
 * end and reap the child, and -1 means that there is none left. Output is read back from the file,
 * so waitForLine can look at it while the child is still writing.
 */
#include "tests/e2e/fake_adbd/child_process.h"

#include "tests/e2e/fake_adbd/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace fakeadbd {

namespace {

std::vector<std::string> mergedEnvironment(const EnvironmentChanges& changes)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // An inherited entry with a changed name is dropped here, so the child gets a single HOME,
        // say, and not both the old and the new one.
        if (changes.count(name) == 0)
            result.push_back(text);
    }
    for (const auto& [name, value] : changes)
        result.push_back(name + "=" + value);
    return result;
}

// The result points into `texts`, which must outlive it and stay unmodified. The closing null is
// how the exec family finds the end of a list.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

pid_t spawn(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
            const std::string& outputPath, const std::string& errorPath = {})
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so descriptor 1 is already the output file
    // when 2 is made a copy of it. The copy shares one file offset, so the two streams don't
    // overwrite each other.
    if (errorPath.empty())
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    // posix_spawnp wants pointers to non-const char, hence the copy of argv. Both vectors have to
    // live until the call returns.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> variables = mergedEnvironment(environment);
    auto argumentPointers = pointers(arguments);
    auto variablePointers = pointers(variables);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argumentPointers[0], &actions, nullptr, argumentPointers.data(),
                                    variablePointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number rather than setting errno; callers see just -1.
    return failed == 0 ? pid : -1;
}

std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
                     const std::string& outputPath, std::chrono::milliseconds timeout,
                     const std::string& errorPath)
{
    RunResult result;
    const pid_t pid = spawn(argv, environment, outputPath, errorPath);
    if (pid < 0)
        return result;
    result.started = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.finished = true;
            break;
        }
        // SIGKILL cannot be ignored, so the waitpid after it ends soon and leaves no zombie.
        // `finished` stays false and exitCode stays -1, but the output written so far is still
        // returned.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child ended by a signal has finished but has no exit code, so exitCode keeps its -1.
    if (result.finished && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    // posix_spawnp reports a missing program through the child's exit code.
    if (result.finished && result.exitCode == 127)
        result.started = false;
    result.output = readWholeFile(outputPath);
    if (!errorPath.empty())
        result.errors = readWholeFile(errorPath);
    return result;
}

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                const std::string& outputPath)
{
    const pid_t pid = spawn(argv, {}, outputPath);
    if (pid < 0)
        return std::nullopt;
    return ChildProcess(pid, outputPath);
}

ChildProcess::ChildProcess(pid_t pid, std::string outputPath)
    : m_pid(pid)
    , m_outputPath(std::move(outputPath))
{
}

ChildProcess::~ChildProcess()
{
    stop();
}

// Taking the id and leaving -1 behind keeps the moved-from object's destructor from ending a child
// it no longer owns.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_outputPath(std::move(other.m_outputPath))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The child held so far is ended first; overwriting its id would leave it running with
        // nobody to reap it.
        stop();
        m_pid = std::exchange(other.m_pid, -1);
        m_outputPath = std::move(other.m_outputPath);
    }
    return *this;
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& prefix,
                                                     std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The whole file is read afresh each round, so a line printed before the call is found
        // too, and repeated calls with one prefix return the same first match.
        std::istringstream lines(readWholeFile(m_outputPath));
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, prefix.size(), prefix) == 0 && !lines.eof())
                return line;
        }
        int status = 0;
        if (m_pid < 0)
            return std::nullopt;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // Reaped: its id may be reused, so it must never be signalled again.
            m_pid = -1;
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int ChildProcess::stop()
{
    // Covers a child already reaped by waitForLine, an earlier stop or a move. kill with -1 would
    // signal every process we may signal.
    if (m_pid < 0)
        return 0;
    ::kill(m_pid, SIGTERM);
    // This wait has no time limit: it lasts until the child acts on SIGTERM.
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return status;
}

unsigned short findLoopbackPort()
{
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid())
        return 0;
    // The port is left at zero, which makes bind pick a free one; getsockname then writes that
    // port into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    // `probe` closes its socket on return, so another process can take the port before the caller
    // binds it.
    return ntohs(address.sin_port);
}

}  // namespace fakeadbd
