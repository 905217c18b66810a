#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

// One child process, as the adb runner starts it; used inside this library
// only (adb/child_process.cpp). Each platform has one file that defines it:
// child_posix.cpp (posix_spawn, so a start never copies this process) and
// child_windows.cpp (CreateProcessW through QProcess, with an explicit list
// of inherited handles). Not for use by several threads at once; any number
// of Child objects may start and run on different threads side by side.
namespace adb::detail {

class ServerStartWatch;

class Child {
public:
    // Where the child's standard output goes: a pipe this object reads, or
    // the null device.
    enum class Output { Piped, Discarded };

    enum class Start {
        Started,
        Refused,   // the program is missing or not executable, or the system refused a process
        TimedOut,  // neither started nor refused within the time given; nothing runs
    };

    // What a wait for output found.
    enum class Read {
        Data,      // bytes were appended
        Ended,     // the child has ended (what it wrote before is appended), or its output closed
        TimedOut,  // nothing came within the time given
    };

    Child();
    // A child still running is killed and reaped (kReapLimit).
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts `program` with `arguments` passed one by one, no shell;
    // standard input and error on the null device; it inherits nothing else
    // of this process: no descriptor or handle but its three standard ones.
    // A program without a directory in its name is looked for on the PATH.
    // With `errors`, its error output goes to a pipe instead, whose bytes
    // this object hands to `errors` (which outlives it) whenever it reads or
    // waits on the child; the child never waits on that pipe for long (at
    // most 20 ms on Windows, where the wait is taken in slices). Once only.
    Start start(const QString& program, const QStringList& arguments, Output output,
                std::chrono::milliseconds limit, ServerStartWatch* errors = nullptr);

    // Waits up to `limit` for output from a piped child and appends what is
    // waiting to `out` (on POSIX at most 4 MiB a call).
    Read read(QByteArray& out, std::chrono::milliseconds limit);

    // Waits up to `limit` for the child to end and reaps it; true once it
    // has ended (also when it had before).
    bool waitForEnd(std::chrono::milliseconds limit);

    // Kills the child if it still runs (nothing it can refuse: SIGKILL,
    // TerminateProcess) and reaps it, waiting up to `limit` for it to go. On
    // POSIX a child still not gone then is reaped later, off the caller's
    // thread.
    void killAndReap(std::chrono::milliseconds limit);

    // Appends what a piped child wrote that is still unread, without
    // waiting (on POSIX at most 4 MiB).
    void readWaiting(QByteArray& out);

private:
    struct State;
    std::unique_ptr<State> m;
};

}  // namespace adb::detail
