#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakeadbd {

// Environment changes for a child: each name is set to its value; every
// other variable is passed on unchanged.
using EnvironmentChanges = std::map<std::string, std::string>;

struct RunResult {
    bool started = false;   // false: the program could not be started
    bool finished = false;  // false: killed when the time was up
    int exitCode = -1;      // meaningful when finished
    std::string output;     // standard output and standard error, mixed
    std::string errors;     // standard error, when it was kept apart
};

// Runs `argv` (argv[0] looked up in PATH) with standard input from
// /dev/null and its output going to `outputPath`, waits at most `timeout`
// for it to end (killing it when the time is up) and returns what it wrote.
// Output goes through a file rather than a pipe because programs such as
// adb leave a daemon behind that holds their output open. With an
// `errorPath`, standard error goes there instead and comes back apart
// (`errors`), `output` holding standard output alone.
RunResult runProgram(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
                     const std::string& outputPath, std::chrono::milliseconds timeout,
                     const std::string& errorPath = {});

// A program started in the background, ended (SIGTERM, then waited for)
// when its owner goes. Move-only.
class ChildProcess {
public:
    // Starts `argv` with its output going to `outputPath`; nothing when it
    // cannot be started.
    static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                             const std::string& outputPath);

    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Waits until the program's output holds a line starting with `prefix`
    // and returns that line without its break; nothing when the time runs
    // out or the program ends first.
    std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::milliseconds timeout);

    // Sends SIGTERM and waits for the end; returns the wait status.
    int stop();

private:
    ChildProcess(pid_t pid, std::string outputPath);

    pid_t m_pid = -1;
    std::string m_outputPath;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, read
// back, released). 0 when no socket could be had.
unsigned short findLoopbackPort();

}  // namespace fakeadbd
