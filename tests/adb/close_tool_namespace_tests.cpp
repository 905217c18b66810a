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
ended() { [ ! -e /proc/$1 ] || grep -q ') Z' /proc/$1/stat; }
await_end() {
  i=0
  until ended "$1"; do
    i=$((i+1)); [ $i -gt 50 ] && { echo "still running $2"; return; }
    sleep 0.1
  done
  wait "$1"; echo "$2 $?"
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
await_end $d driver
await_end $v1 vorna
await_end $v2 vorna
await_end $a1 adb
await_end $a2 adb
echo "left $(pgrep -c -x VORNA)"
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

TEST(CloseToolInPidNamespace, EndsEveryAdbEveryInstanceAndItself)
{
#ifndef VORNA_BINARY
    GTEST_SKIP() << "the VORNA target is not part of this build";
#else
    ASSERT_TRUE(QFileInfo::exists(VORNA_BINARY)) << VORNA_BINARY;
    if (!canMakePidNamespace())
        GTEST_SKIP() << "cannot make a PID namespace here (unshare --pid needs root or user namespaces)";

    adb_testing::FakeAdb fake;
    fake.setListing("List of devices attached\n127.0.0.1:5555\tdevice\n\n");
    const QString outerNamespace = QString::fromStdString(adb_testing::ownPidNamespace());
    ASSERT_FALSE(outerNamespace.isEmpty());

    QProcess scenario;
    // --kill-child: if the test gives up, the namespace's PID 1 dies and the
    // kernel ends everything inside with it.
    scenario.start("unshare", {"--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c", kScenario,
                               "scenario", VORNA_BINARY, CLOSE_TOOL_DRIVER, outerNamespace});
    ASSERT_TRUE(scenario.waitForStarted(5000));
    if (!scenario.waitForFinished(60000)) {
        scenario.kill();
        scenario.waitForFinished(5000);
        FAIL() << "the scenario did not end in time";
    }
    const QString report = QString::fromUtf8(scenario.readAllStandardOutput());
    const QString errors = QString::fromUtf8(scenario.readAllStandardError());
    SCOPED_TRACE(("scenario stderr:\n" + errors).toStdString());

    // 137: ended by SIGKILL. The driver's file name is not VORNA, so the
    // pkill of step 3 misses it and it must end itself.
    EXPECT_EQ(report.toStdString(), "driver 137\nvorna 137\nvorna 137\nadb 137\nadb 137\nleft 0\n");
    const std::vector<std::string> calls = fake.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "end|devices"), calls.end());
    QFile driverOutput(QString::fromStdString(fake.dir() + "/driver.out"));
    ASSERT_TRUE(driverOutput.open(QIODevice::ReadOnly));
    // A disconnect that got to run before the kill of adb may add its line.
    EXPECT_TRUE(driverOutput.readAll().startsWith("127.0.0.1:5555\tdevice\n"));
#endif
}

}  // namespace
