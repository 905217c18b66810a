// ĐÓNG TOOL end to end. Killing by image name is only ever done inside a PID
// namespace made here (unshare --pid --fork --mount-proc), where the test's
// own processes are the only ones visible.

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/adb/fake_adb.h"
#include "tests/adb/namespace_guard.h"

namespace {

// Runs as PID 1 of the new namespace, in the fake adb's directory:
// $1 the VORNA binary, $2 the driver, $3 the outer PID namespace.
constexpr const char* kScenario = R"sh(
ended() { [ ! -e /proc/$1 ] || grep -q ') Z' /proc/$1/stat 2>/dev/null; }
# $1 pid, $2 name, $3 tenths of a second to wait at most (default 50)
await_end() {
  i=0
  until ended "$1"; do
    i=$((i+1)); [ $i -gt "${3:-50}" ] && { echo "still running $2"; return; }
    sleep 0.1
  done
  # The shell says "Killed" when wait is the one to reap a killed job, and
  # says nothing when an earlier command's wait reaped it: only the status
  # counts here.
  wait "$1" 2>/dev/null; echo "$2 $?"
}
QT_QPA_PLATFORM=offscreen "$1" >/dev/null 2>&1 & v1=$!
QT_QPA_PLATFORM=offscreen "$1" >/dev/null 2>&1 & v2=$!
ADB/adb hold & a1=$!
ADB/adb hold & a2=$!
i=0
until [ "$(pgrep -c -x VORNA)" = 2 ] && [ "$(pgrep -c -x adb)" = 2 ]; do
  i=$((i+1)); [ $i -gt 100 ] && { echo "setup failed"; exit 1; }
  sleep 0.1
done
sleep 1
kill -0 $v1 $v2 || { echo "VORNA did not stay up"; exit 1; }
"$2" "$3" > driver.out 2>&1 & d=$!
# ĐÓNG TOOL is bounded well under this even when adb never answers.
await_end $d driver 400
await_end $v1 vorna
await_end $v2 vorna
await_end $a1 adb
await_end $a2 adb
echo "left $(pgrep -c -x VORNA) VORNA $(pgrep -c -x adb) adb"
)sh";

// Runs as PID 1 of the new namespace, in the fake adb's directory: runs the
// driver ($1, outer namespace $2) $3 times in a row, each time against adb
// clients that start a server of their own, and counts the adb processes
// left after each round.
constexpr const char* kRounds = R"sh(
round=0
while [ $round -lt "$3" ]; do
  round=$((round+1))
  "$1" "$2" >/dev/null 2>&1
  left=$(pgrep -c -x adb)
  [ "$left" = 0 ] || { echo "round $round left $left adb"; pkill -KILL -x adb; }
done
echo "$round rounds"
)sh";

bool canMakePidNamespace()
{
    QProcess probe;
    probe.start("unshare", {"--pid", "--fork", "--mount-proc", "true"});
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

TEST(CloseToolInPidNamespace, TheDriverGuardHoldsOutside)
{
    // Checked here without running the driver: each of the two conditions
    // alone must refuse this process.
    const std::string here = adb_testing::ownPidNamespace();
    ASSERT_FALSE(here.empty());
    EXPECT_FALSE(adb_testing::insidePrivatePidNamespace(here));
    EXPECT_FALSE(adb_testing::insidePrivatePidNamespace("pid:[1]"));  // other namespace, wrong parent
    EXPECT_FALSE(adb_testing::insidePrivatePidNamespace(""));
}

// Runs `script` as PID 1 of a new PID namespace with `arguments`; its
// standard output, or a failure.
testing::AssertionResult runInPidNamespace(const char* script, const QStringList& arguments, QString* report)
{
    QProcess scenario;
    // --kill-child: if the test gives up, the namespace's PID 1 dies and the
    // kernel ends everything inside with it.
    scenario.start("unshare", QStringList{"--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c", script,
                                          "scenario"} + arguments);
    if (!scenario.waitForStarted(5000))
        return testing::AssertionFailure() << "unshare did not start";
    if (!scenario.waitForFinished(120000)) {
        scenario.kill();
        scenario.waitForFinished(5000);
        return testing::AssertionFailure() << "the scenario did not end in time";
    }
    *report = QString::fromUtf8(scenario.readAllStandardOutput());
    const QString errors = QString::fromUtf8(scenario.readAllStandardError());
    if (!errors.isEmpty())
        return testing::AssertionFailure() << "scenario stderr:\n" << errors.toStdString();
    return testing::AssertionSuccess();
}

TEST(CloseToolInPidNamespace, EndsEveryAdbEveryInstanceAndItself)
{
#ifndef VORNA_BINARY
    FAIL() << "the VORNA target is not part of this build";
#else
    ASSERT_TRUE(QFileInfo::exists(VORNA_BINARY)) << VORNA_BINARY;
    ASSERT_TRUE(canMakePidNamespace())
        << "cannot make a PID namespace here (unshare --pid needs root or user namespaces)";
    const QString outerNamespace = QString::fromStdString(adb_testing::ownPidNamespace());
    ASSERT_FALSE(outerNamespace.isEmpty());

    struct CloseCase {
        const char* name;
        const char* hangs;  // the adb command that never answers, if any
        const char* lastCall;
        const char* driverOutput;
    };
    const std::vector<CloseCase> cases = {
        {"adb answers", nullptr, "end|disconnect|127.0.0.1:5555",
         "127.0.0.1:5555\tdevice\ndisconnected to 127.0.0.1:5555\n"},
        {"the listing never answers", "devices", "hang|devices", ""},
        {"the disconnect never answers", "disconnect", "hang|disconnect|127.0.0.1:5555", "127.0.0.1:5555\tdevice\n"},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        adb_testing::FakeAdb fake;
        fake.setListing("List of devices attached\n127.0.0.1:5555\tdevice\n\n");
        if (c.hangs)
            fake.hang(c.hangs);
        QString report;
        ASSERT_TRUE(runInPidNamespace(kScenario, {VORNA_BINARY, CLOSE_TOOL_DRIVER, outerNamespace}, &report));
        // 137: ended by SIGKILL. The driver's file name is not VORNA, so the
        // pkill of step 3 misses it and it must end itself.
        EXPECT_EQ(report.toStdString(),
                  "driver 137\nvorna 137\nvorna 137\nadb 137\nadb 137\nleft 0 VORNA 0 adb\n");
        const std::vector<std::string> calls = fake.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), c.lastCall);
        QFile driverOutput(QString::fromStdString(fake.dir() + "/driver.out"));
        ASSERT_TRUE(driverOutput.open(QIODevice::ReadOnly));
        // The disconnects end before adb is killed, so theirs is the last line.
        EXPECT_EQ(driverOutput.readAll().toStdString(), c.driverOutput);
    }
#endif
}

TEST(CloseToolInPidNamespace, LeavesNoAdbServerThatADisconnectStarted)
{
    ASSERT_TRUE(canMakePidNamespace())
        << "cannot make a PID namespace here (unshare --pid needs root or user namespaces)";
    const QString outerNamespace = QString::fromStdString(adb_testing::ownPidNamespace());
    ASSERT_FALSE(outerNamespace.isEmpty());
    adb_testing::FakeAdb fake;
    fake.setListing("List of devices attached\n127.0.0.1:5555\tdevice\n127.0.0.1:5557\tdevice\n\n");
    // Every adb client starts a server, as adb does when none runs: the
    // disconnects of ĐÓNG TOOL race its kill of adb. 20 clean rounds in a
    // row would happen by chance less than once in 3000 runs if a round
    // failed one time in three.
    fake.startServerOnEveryCommand();
    QString report;
    ASSERT_TRUE(runInPidNamespace(kRounds, {CLOSE_TOOL_DRIVER, outerNamespace, "20"}, &report));
    EXPECT_EQ(report.toStdString(), "20 rounds\n");
}

}  // namespace
