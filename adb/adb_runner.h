#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

namespace adb {

// How a run of an outside program went. Starting is kept apart from the
// program's own result, which is never looked at.
enum class RunOutcome {
    Ran,         // the program started and has ended
    NotStarted,  // the program could not be started (missing, not executable)
    Overran,     // the program ran past its time limit and was killed
};

// How long each adb run may take before it is killed. A stuck adb server
// (the usual reason for ĐÓNG TOOL) makes every adb client hang; these bounds
// keep the callers going. A listing or a disconnect asks the local server
// only; a connect waits for the phone's answer over the relay and a slow
// mobile link; starting a server (which a connect does first) takes adb a
// few seconds on a slow machine.
inline constexpr std::chrono::seconds kListingLimit{5};
inline constexpr std::chrono::seconds kDisconnectLimit{5};
inline constexpr std::chrono::seconds kStartServerLimit{10};
inline constexpr std::chrono::seconds kConnectLimit{60};

// The most adb processes this program runs at once for its ordinary runs
// (connects, disconnects), plus as many again for ĐÓNG TOOL's listing and
// disconnects, which have places of their own (adb/adb_turns.h). Each run
// waits for a place first, in the order the runs were asked for, and holds
// it while it runs (a connect's server start included).
// adb connect spends its time waiting for the phone's answer through the
// relay, not computing, so the bound sits well above the cores: a few are
// enough to keep two cores busy with phones on the same network, and more
// overlap the waits for phones behind slow mobile links. It sits far below
// what the phones of a reply can ask for at once (1,000 rows, up to a
// thousand adb processes of a few MB each on Windows, and as many clients
// at the adb server at once): 32 adb clients take about 100 MB at most.
inline constexpr int kMaxAdbChildren = 32;

// The functions below run the adb program `adb` (a path, normally
// adbProgram() from adb/platform.h) as a hidden child process with its
// arguments passed one by one, never through a shell, with standard input on
// the null device and error output discarded. Each blocks its caller until
// adb ends or its limit above has passed; an adb still running then is
// killed and the run ends as a failed one (Overran). They need no event
// loop: any thread may call them, plain std::threads included, several at
// once.
//
// Connects and disconnects take turns (adb/adb_turns.h): the runs of one
// endpoint never overlap and run in the order they were asked for, whoever
// asked (a LOAD TOKEN's connect, a liveness disconnect, a reconnect); a
// disconnect asked for while a connect of its endpoint still waits drops
// that connect, which then returns NotStarted without a line. Once ĐÓNG TOOL
// has stopped adb, every run returns NotStarted and writes nothing.

// Runs `adb connect <endpoint>` (kConnectLimit), after making sure that an
// adb server runs, so that connects started together never race to start
// one: the first connect runs `adb start-server` (kStartServerLimit, output
// discarded), connects that come meanwhile wait for that one run, and
// connects within 5 s of a start that ran skip it and run side by side
// (adb/server_start.h). A connect that ends with nothing on adb's standard
// output reached no server (the server answers every connect there): it
// starts one, shared with every such connect, and runs once more. A start
// that overran is passed over like one that failed, and the connect runs.
// adb's standard output is written as
// diagnostic lines while it comes, each line whole, without its line end
// ("\n" or "\r\n"); a last line without a line end is written too. A
// missing (or not executable) adb returns NotStarted and writes nothing; an
// adb that is there but could not be started (the system refused a process:
// no memory, no descriptor left) returns NotStarted with the line
// "adb connect <endpoint> not started".
RunOutcome Connect_Device(const QString& adb, const QString& endpoint);

// Runs `adb disconnect <endpoint>` (kDisconnectLimit), otherwise as
// Connect_Device but without starting a server first. With no server
// running, adb starts one all the same before it answers.
RunOutcome Disconnect_Device(const QString& adb, const QString& endpoint);

// Queue Connect_Device (connectInTurn) or Disconnect_Device
// (disconnectInTurn) on one of kMaxAdbChildren runner threads, in their turn,
// and return at once, for callers that do not wait for the run (a LOAD
// TOKEN's connects, the liveness monitor's disconnects). A disconnect asked
// for while one of the same endpoint still waits is that same request: at
// most one disconnect per endpoint waits at any time. False when the run
// cannot be queued: no runner runs and the system refuses to start one; the
// run then never happens (and `whenDone` is not called). `whenDone` is
// called once the run has ended, however it ended (dropped included).
[[nodiscard]] bool connectInTurn(const QString& adb, const QString& endpoint);
[[nodiscard]] bool disconnectInTurn(const QString& adb, const QString& endpoint,
                                    std::function<void()> whenDone = {});

// Runs `adb devices` (kListingLimit) in a place of ĐÓNG TOOL's own, parses its standard output with parseDeviceListing()
// (whatever adb wrote, whatever its exit code), writes each considered piece
// as a diagnostic line and returns the network device endpoints in listing
// order. A missing adb, or one that overran, gives an empty list and writes
// nothing.
QStringList get_list_devices_TCP(const QString& adb);

namespace detail {

// ĐÓNG TOOL's disconnect: as disconnectInTurn, but in a place of ĐÓNG
// TOOL's own, before any ordinary run that has not begun and beside those
// that run (of the same endpoint too), never standing for another request.
[[nodiscard]] bool disconnectFirst(const QString& adb, const QString& endpoint, std::function<void()> whenDone);

// A run of adb (of the endpoint `by`, or none) found no server and started
// a new one, which knows none of the phones of the one that went away (it
// died, or another adb version killed it). Every phone this program had
// connected since (a connect of it ran, no disconnect of it ran after, nor
// waits or runs now), but `by`, is connected again, once each (a connect of it that still
// waits stands for it), in the order its first connect was asked for, with
// the line "adb server started anew: connecting its <n> phones again".
// Once only: a phone brought back is brought back by a later start only
// after its connect has been asked for again (LOAD TOKEN, KẾT NỐI
// DADOZOVOR), so that phones that kill the server (too many for it) do not
// kill each new one in turn. Nothing when there are none, or once ĐÓNG TOOL
// has stopped adb.
void serverStartedAgain(const QString& adb, const std::string& by);

// Forgets the phones connected so far; for tests that begin with a new adb.
void forgetConnectedPhones();

}  // namespace detail

}  // namespace adb
