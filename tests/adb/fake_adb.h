#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace adb_testing {

// Copies the stand-in adb (tests/adb/stand_in_adb.cpp) into `dir`/ADB as
// adb (adb.exe on Windows) and returns its path.
std::string installStandInAdb(const std::string& dir);

// A temporary working directory holding the stand-in adb at ADB/adb. It
// appends "start|<arg>|<arg>|..." to calls.log when it begins and "end|..."
// when it ends, and answers:
//   devices            the bytes given to setListing(), "* daemon" noise on stderr
//   connect/disconnect the bytes given to setReply() (default "<cmd>ed to <endpoint>\n"),
//                      "error noise" on stderr, after the delay given to setDelay()
//   hold               sleeps for ten minutes (a long-running process named adb)
// A command given to hang() never answers: the stand-in records
// "hang|<arg>|..." and blocks for good (until killed, or until this object
// goes); start-server too. After startServerOnEveryCommand() every command
// but start-server starts a detached `adb hold`, as adb starts its server
// when none runs. After recordServerStarts() start-server is recorded as
// well. A new FakeAdb is a new adb whose server has never been started:
// the runner forgets any start it has on record.
// While it lives the process's working directory is that directory.
class FakeAdb {
public:
    FakeAdb();
    ~FakeAdb();
    FakeAdb(const FakeAdb&) = delete;
    FakeAdb& operator=(const FakeAdb&) = delete;

    const std::string& dir() const { return m_dir.path(); }

    void setListing(const QByteArray& output) const;
    void setReply(const QByteArray& output) const;
    void setDelay(const std::string& seconds) const;
    // Each connect or disconnect ends only once `runs` of them have started
    // (or after 20 s): runs that overlap all end at once, runs one after
    // another take 20 s each.
    void setTogether(int runs) const;
    // Connects and disconnects write lines without pause until killed.
    void flood() const;
    void hang(const std::string& command);
    // `command` answers again from now on, and every run of a command given
    // to hang() that waits goes: it ends without a word ("end" unrecorded),
    // exit code 0. Only once per FakeAdb.
    void stopHanging(const std::string& command);
    void startServerOnEveryCommand() const;
    void serverGoesAway() const;
    // start-server is recorded in calls.log and takes `seconds` to end.
    void recordServerStarts(double seconds) const;

    // True while a command given to hang() is blocked in the stand-in (a
    // killed one no longer is); looks for up to 2 s before it says true.
    bool aHungCommandWaits() const;
    // Waits until one is (bounded); true when it is.
    bool waitUntilAHungCommandWaits(int timeoutMs = 5000) const;

    // Windows: one "none" or "window" per run so far, whether that run got a
    // console window. Empty elsewhere.
    std::vector<std::string> consoleStates() const;

    // The lines of calls.log so far.
    std::vector<std::string> calls() const;

    // The process ids of the `adb hold` servers started so far (each one
    // once it runs).
    std::vector<std::string> serverProcessIds() const;

    // Waits until calls.log holds `line` (bounded); true when it does.
    bool waitForCall(const std::string& line, int timeoutMs = 5000) const;

private:
    struct HungCommands;

    // The lines of the stand-in's log `name` so far.
    std::vector<std::string> logLines(const std::string& name) const;

    testing_support::TempDir m_dir;
    QString m_previousDir;
    std::unique_ptr<HungCommands> m_hung;
};

}  // namespace adb_testing
