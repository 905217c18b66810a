// The device bridge's Windows-only behaviour.
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adb/child_process.h"
#include "adb/platform.h"
#include "tests/adb/fake_adb.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits until `flag` is set or `limit` has passed; true when it was set.
bool waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!flag && Clock::now() < end)
        std::this_thread::sleep_for(5ms);
    return flag;
}

// QProcess's hook into CreateProcess exists on Windows alone, and only
// there does a child inherit the pipe ends of a child being started.
//
// The first child's start is held inside CreateProcess's preparation, where
// its pipe ends already exist and are inheritable, while a second thread
// starts another child. The second child must not be created in that
// moment: it would inherit the first one's pipe ends.
TEST(ChildStart, NoChildIsCreatedWhileAnotherIsBeingStarted)
{
    adb_testing::FakeAdb fake;
    std::atomic<bool> firstInside{false};
    std::atomic<bool> secondInside{false};
    bool secondCameInMeanwhile = false;

    std::thread other([&] {
        ASSERT_TRUE(waitFor(firstInside, 10s));
        QProcess second;
        second.setProgram(adb::adbProgram());
        second.setArguments({"devices"});
        second.setCreateProcessArgumentsModifier([&](QProcess::CreateProcessArguments*) { secondInside = true; });
        adb::detail::startAlone(second);
        EXPECT_TRUE(second.waitForFinished(10000));
    });

    QProcess first;
    first.setProgram(adb::adbProgram());
    first.setArguments({"devices"});
    first.setCreateProcessArgumentsModifier([&](QProcess::CreateProcessArguments*) {
        firstInside = true;
        // Ample time for the other thread's start to reach this point too,
        // were it let in; with the starts taken one at a time it never is.
        secondCameInMeanwhile = waitFor(secondInside, 1500ms);
    });
    adb::detail::startAlone(first);
    EXPECT_TRUE(first.waitForFinished(10000));
    other.join();

    EXPECT_FALSE(secondCameInMeanwhile);
    EXPECT_TRUE(secondInside) << "the second child was never started";
}

// CreateProcess given a bare "taskkill" looks in the program's folder and
// the current directory before the system folder.
TEST(ImageKillCommands, RunTaskkillFromTheSystemFolder)
{
    const std::vector<adb::ToolCommand> commands = adb::imageKillCommands();
    ASSERT_EQ(commands.size(), 3u);
    for (const adb::ToolCommand& command : commands) {
        SCOPED_TRACE(command.program.toStdString());
        const QFileInfo program(command.program);
        EXPECT_TRUE(program.isAbsolute());
        EXPECT_EQ(program.fileName().toLower(), QStringLiteral("taskkill.exe"));
        EXPECT_EQ(program.dir().dirName().toLower(), QStringLiteral("system32"));
        EXPECT_TRUE(program.isFile());
    }
}

}  // namespace
