#pragma once

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace adb_testing {

// A temporary working directory holding a shell script at ADB/adb that
// stands in for adb. It appends "start|<arg>|<arg>|..." to calls.log when it
// begins and "end|..." when it ends, and answers:
//   devices            the bytes given to setListing(), "* daemon" noise on stderr
//   connect/disconnect the bytes given to setReply() (default "<cmd>ed to <endpoint>\n"),
//                      "error noise" on stderr, after the delay given to setDelay()
//   hold               sleeps for ten minutes (a long-running process named adb)
// A command given to hang() never answers: the script records
// "hang|<arg>|..." and blocks for good (until killed); start-server too.
// After startServerOnEveryCommand() every command but start-server starts a
// detached `adb hold`, as adb starts its server when none runs.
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
    void hang(const std::string& command) const;
    void startServerOnEveryCommand() const;

    // True while a command given to hang() is blocked in the stand-in (a
    // killed one no longer is).
    bool aHungCommandWaits() const;
    // Waits until one is (bounded); true when it is.
    bool waitUntilAHungCommandWaits(int timeoutMs = 5000) const;

    // The lines of calls.log so far.
    std::vector<std::string> calls() const;

    // Waits until calls.log holds `line` (bounded); true when it does.
    bool waitForCall(const std::string& line, int timeoutMs = 5000) const;

private:
    testing_support::TempDir m_dir;
    QString m_previousDir;
};

}  // namespace adb_testing
