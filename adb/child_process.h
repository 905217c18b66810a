#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "adb/adb_runner.h"

// Running an outside program to its end; used inside this library only.
// Every run is a hidden child process that inherits nothing but its own
// standard handles (adb/child.h), with the arguments passed one by one,
// standard input on the null device and error output discarded, waited for
// without an event loop and for at most `limit` from its start. A child
// still running at its limit is killed (SIGKILL, or TerminateProcess on
// Windows: nothing it can refuse) and reaped, and the run counts as failed.
namespace adb::detail {

// Whether a run passes the adb gate: adb runs do, other programs (the kill
// commands of ĐÓNG TOOL) do not.
enum class Gate { Adb, None };

// How long closing the adb gate waits for the starts already under way. A
// start takes milliseconds, a few hundred where the system is slow to make
// processes; one that takes longer is left to the second kill of adb.
inline constexpr std::chrono::seconds kGateCloseLimit{2};

// Closes the adb gate at once: from then on no adb run starts a process (it
// ends as NotStarted). Then waits, at most kGateCloseLimit, until the adb
// starts already under way have started, so that each adb process started
// before runs where a kill by name finds it; false when some were still
// starting. ĐÓNG TOOL closes it before it kills adb; it stays closed.
bool closeAdbGate();

// Opens it again; for tests, whose closeTool returns.
void reopenAdbGate();

// Whether the gate is closed now.
bool adbGateIsClosed();

// How long a killed child is given to disappear before the run gives up on
// it; a process stuck inside the kernel can take a moment to go.
inline constexpr std::chrono::seconds kReapLimit{2};

// What adb writes on its error output when this client found no server
// and started one ("* daemon started successfully"; before it, "* daemon
// not running; starting now at tcp:5037").
inline constexpr std::string_view kServerStartedText = "daemon started successfully";

// Looks through a run's error output for kServerStartedText as it comes,
// holding no more of it than the text's length. A run given one has its
// error output read while it runs (adb/child.h) instead of sent to the
// null device.
class ServerStartWatch {
public:
    void feed(const QByteArray& bytes);
    bool sawStart() const { return m_seen; }

private:
    std::string m_tail;
    bool m_seen = false;
};

// The most a captured run may write. `adb devices` for a server holding
// all it can (about a thousand TCP devices, a line of some dozen bytes
// each) writes a few dozen kilobytes; a child that writes past this is no
// such listing, and is killed rather than kept in memory.
inline constexpr std::size_t kMaxCapturedOutput = 1024 * 1024;

// Runs the program and returns everything it wrote to standard output;
// nothing when it could not be started, overran its limit or wrote more
// than kMaxCapturedOutput bytes.
std::optional<QByteArray> runCapturingOutput(const QString& program, const QStringList& arguments,
                                             std::chrono::milliseconds limit, Gate gate);

// adb's own messages are a line or two of some dozen bytes. A line longer
// than this (an adb gone wrong, or another program in its place, writing
// without a line end for the whole of its time limit) is echoed in pieces of
// this size, so the echo never holds more than this much of one line.
inline constexpr std::size_t kEchoLineLimit = 1024 * 1024;

// Runs the program and writes its standard output as diagnostic lines while
// it comes: each line whole, without "\n" or "\r\n", up to kEchoLineLimit
// bytes a line; a last line without a line end is written as well (also
// when the run overran and was killed). With `wroteOutput`, sets it to
// whether the program wrote any byte there. With `watch`, its error output
// goes to it.
RunOutcome runEchoingOutput(const QString& program, const QStringList& arguments,
                            std::chrono::milliseconds limit, Gate gate, bool* wroteOutput = nullptr,
                            ServerStartWatch* watch = nullptr);

// Runs the program with its standard output discarded; with `watch`, its
// error output goes to it.
RunOutcome runDiscardingOutput(const QString& program, const QStringList& arguments,
                               std::chrono::milliseconds limit, Gate gate, ServerStartWatch* watch = nullptr);

}  // namespace adb::detail
