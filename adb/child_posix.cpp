#include "adb/child.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adb/child_process.h"
#include "common/worker.h"

extern char** environ;

namespace adb::detail {
namespace {

using Clock = std::chrono::steady_clock;

// What one read() or readWaiting() takes from the pipe at most, so that a
// child writing without pause hands control back between its writes.
constexpr std::size_t kReadAtOnce = 4 * 1024 * 1024;

int toPollMs(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // Rounded up, so a wait of less than a millisecond still waits.
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 24LL * 3600 * 1000));
}

// poll() until something is ready or `end` has passed, through signals.
// The number of descriptors ready; 0 once the time has passed.
int pollUntil(pollfd* fds, nfds_t count, Clock::time_point end)
{
    while (true) {
        const int ready = ::poll(fds, count, toPollMs(end));
        if (ready >= 0 || errno != EINTR)
            return std::max(ready, 0);
    }
}

void closeDescriptor(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The file actions that give the child its three standard descriptors and
// nothing else. The pipe's write end goes to 1 before 0 and 2 are opened,
// so a write end that came out as 0 or 2 (this process running with those
// closed) still reaches the child; every other descriptor, whether or not
// it is close-on-exec (Qt's, the relays' sockets, a library's), is closed
// in the child before it runs the program.
class StandardStreams {
public:
    // `errorPipe`, when given, is above the standard descriptors, so no
    // dup2 before it overwrites it.
    StandardStreams(int outputPipe, int errorPipe)
    {
        ::posix_spawn_file_actions_init(&m_actions);
        if (outputPipe >= 0)
            m_failed |= ::posix_spawn_file_actions_adddup2(&m_actions, outputPipe, STDOUT_FILENO);
        else
            m_failed |= ::posix_spawn_file_actions_addopen(&m_actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (errorPipe >= 0)
            m_failed |= ::posix_spawn_file_actions_adddup2(&m_actions, errorPipe, STDERR_FILENO);
        m_failed |= ::posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (errorPipe < 0)
            m_failed |= ::posix_spawn_file_actions_addopen(&m_actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        m_failed |= ::posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
    }
    ~StandardStreams() { ::posix_spawn_file_actions_destroy(&m_actions); }
    StandardStreams(const StandardStreams&) = delete;
    StandardStreams& operator=(const StandardStreams&) = delete;

    const posix_spawn_file_actions_t* actions() const { return m_failed ? nullptr : &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    int m_failed = 0;
};

// The child starts with no signal blocked and every signal at its default
// action, whatever this process (or the starting thread) blocks or ignores
// (a program that ignores SIGPIPE would otherwise hand that on to adb).
class DefaultSignals {
public:
    DefaultSignals()
    {
        ::posix_spawnattr_init(&m_attributes);
        sigset_t none;
        sigset_t all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        m_failed |= ::posix_spawnattr_setsigmask(&m_attributes, &none);
        m_failed |= ::posix_spawnattr_setsigdefault(&m_attributes, &all);
        m_failed |= ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~DefaultSignals() { ::posix_spawnattr_destroy(&m_attributes); }
    DefaultSignals(const DefaultSignals&) = delete;
    DefaultSignals& operator=(const DefaultSignals&) = delete;

    const posix_spawnattr_t* attributes() const { return m_failed ? nullptr : &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
    int m_failed = 0;
};

}  // namespace

struct Child::State {
    pid_t pid = -1;
    int exited = -1;  // pidfd of the child: readable once it has ended
    int output = -1;  // read end of its standard output, non-blocking
    int errors = -1;  // read end of its error output when watched, non-blocking
    ServerStartWatch* errorWatch = nullptr;
    bool reaped = false;

    // Hands what the error pipe holds now to the watch, up to kReadAtOnce.
    void drainErrors()
    {
        char buffer[4096];
        for (std::size_t taken = 0; errors >= 0 && taken < kReadAtOnce;) {
            const ssize_t got = ::read(errors, buffer, sizeof buffer);
            if (got > 0) {
                errorWatch->feed(QByteArray::fromRawData(buffer, static_cast<int>(got)));
                taken += static_cast<std::size_t>(got);
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            } else {
                closeDescriptor(errors);
            }
        }
    }

    bool running() const { return pid > 0 && !reaped; }

    // Reaps the child if it has ended; true once it has been reaped (or was
    // reaped by someone else: nothing is left to wait for).
    bool tryReap()
    {
        if (!running())
            return true;
        int status = 0;
        pid_t got;
        do
            got = ::waitpid(pid, &status, WNOHANG);
        while (got < 0 && errno == EINTR);
        if (got == 0)
            return false;
        reaped = true;
        closeDescriptor(exited);
        return true;
    }

    // Appends what the pipe holds now, up to kReadAtOnce; false once the
    // pipe has ended (every writer gone) or failed.
    bool drain(QByteArray& out)
    {
        char buffer[64 * 1024];
        for (std::size_t taken = 0; output >= 0 && taken < kReadAtOnce;) {
            const ssize_t got = ::read(output, buffer, sizeof buffer);
            if (got > 0) {
                out.append(buffer, static_cast<int>(got));
                taken += static_cast<std::size_t>(got);
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            } else {
                closeDescriptor(output);
                return false;
            }
        }
        return output >= 0;
    }
};

Child::Child() : m(std::make_unique<State>()) {}

Child::~Child()
{
    killAndReap(kReapLimit);
    closeDescriptor(m->output);
    closeDescriptor(m->errors);
    closeDescriptor(m->exited);
}

Child::Start Child::start(const QString& program, const QStringList& arguments, Output output,
                          std::chrono::milliseconds, ServerStartWatch* errors)
{
    // The write end is close-on-exec here as well: only the copy the child
    // gets as its standard output stays open across its exec.
    int pipeEnds[2] = {-1, -1};
    if (output == Output::Piped && ::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return Start::Refused;
    if (pipeEnds[0] >= 0)
        ::fcntl(pipeEnds[0], F_SETFL, ::fcntl(pipeEnds[0], F_GETFL) | O_NONBLOCK);
    int errorEnds[2] = {-1, -1};
    if (errors) {
        if (::pipe2(errorEnds, O_CLOEXEC) != 0) {
            closeDescriptor(pipeEnds[0]);
            closeDescriptor(pipeEnds[1]);
            return Start::Refused;
        }
        ::fcntl(errorEnds[0], F_SETFL, ::fcntl(errorEnds[0], F_GETFL) | O_NONBLOCK);
        // Above the standard descriptors (this process may run with some of
        // them closed), so the child's dup2 onto 1 never overwrites it.
        if (errorEnds[1] <= STDERR_FILENO) {
            const int moved = ::fcntl(errorEnds[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            closeDescriptor(errorEnds[1]);
            errorEnds[1] = moved;
        }
        if (errorEnds[1] < 0) {
            closeDescriptor(errorEnds[0]);
            closeDescriptor(pipeEnds[0]);
            closeDescriptor(pipeEnds[1]);
            return Start::Refused;
        }
    }

    const QByteArray file = QFile::encodeName(program);
    std::vector<QByteArray> words{file};
    for (const QString& argument : arguments)
        words.push_back(QFile::encodeName(argument));
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int failed = EINVAL;
    {
        const StandardStreams streams(pipeEnds[1], errorEnds[1]);
        const DefaultSignals defaults;
        // glibc starts the child with CLONE_VM | CLONE_VFORK: nothing of this
        // process is copied, and an exec that fails (a missing program, one
        // not executable) is reported here, not as a child that exits.
        if (streams.actions() && defaults.attributes())
            failed = ::posix_spawnp(&m->pid, file.constData(), streams.actions(), defaults.attributes(), argv.data(),
                                    environ);
    }
    closeDescriptor(pipeEnds[1]);
    closeDescriptor(errorEnds[1]);
    if (failed != 0) {
        m->pid = -1;
        closeDescriptor(pipeEnds[0]);
        closeDescriptor(errorEnds[0]);
        return Start::Refused;
    }
    m->output = pipeEnds[0];
    m->errors = errorEnds[0];
    m->errorWatch = errors;
    // The id cannot be reused before the child is reaped, so the pidfd is
    // this child's. Without one (a kernel before 5.3) waits poll the child.
    // (glibc 2.36 declares pidfd_open without C linkage, so by its number.)
    m->exited = static_cast<int>(::syscall(SYS_pidfd_open, m->pid, 0));
    return Start::Started;
}

Child::Read Child::read(QByteArray& out, std::chrono::milliseconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    while (true) {
        m->drainErrors();
        const auto before = out.size();
        const bool open = m->drain(out);
        if (out.size() > before)
            return Read::Data;
        if (!open)
            return Read::Ended;
        // The child may end while something it started (an adb server)
        // still holds the pipe: its end is the end of its output.
        if (m->tryReap()) {
            m->drain(out);
            return Read::Ended;
        }
        if (Clock::now() >= end)
            return Read::TimedOut;
        // poll() passes over a descriptor of -1: an error output not
        // watched, or ended.
        pollfd waits[3] = {{m->output, POLLIN, 0}, {m->errors, POLLIN, 0}, {m->exited, POLLIN, 0}};
        const bool byPidfd = m->exited >= 0;
        if (byPidfd) {
            pollUntil(waits, 3, end);
        } else {
            pollUntil(waits, 2, std::min(end, Clock::now() + std::chrono::milliseconds(5)));
        }
    }
}

bool Child::waitForEnd(std::chrono::milliseconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    while (!m->tryReap()) {
        m->drainErrors();
        if (Clock::now() >= end)
            return false;
        pollfd waits[2] = {{m->errors, POLLIN, 0}, {m->exited, POLLIN, 0}};
        if (m->exited >= 0) {
            pollUntil(waits, 2, end);
        } else {
            pollUntil(waits, 1, std::min(end, Clock::now() + std::chrono::milliseconds(5)));
        }
    }
    m->drainErrors();
    return true;
}

void Child::killAndReap(std::chrono::milliseconds limit)
{
    if (!m->running())
        return;
    ::kill(m->pid, SIGKILL);
    if (waitForEnd(limit))
        return;
    // Stuck inside the kernel: it goes once the kernel lets it, and a
    // worker reaps it then, so it never stays a zombie.
    const pid_t pid = m->pid;
    if (common::startWorker([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }))
        m->reaped = true;
}

void Child::readWaiting(QByteArray& out)
{
    m->drainErrors();
    m->drain(out);
}

}  // namespace adb::detail
