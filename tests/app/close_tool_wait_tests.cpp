#include <QTimer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adb/bulk_commands.h"
#include "app/gui_wait.h"
#include "tests/adb/fake_adb.h"

namespace {

// ĐÓNG TOOL as the window runs it: while a step waits on adb, the GUI
// thread's events go on. Here the listed device's disconnect hangs until a
// timer of the GUI thread lets it go: it can only end by itself, before its
// limit kills it, if that timer runs while ĐÓNG TOOL waits.
TEST(CloseToolWindow, TheGuiThreadsEventsRunWhileItsStepsWaitOnAdb)
{
    adb_testing::FakeAdb fake;
    const std::string listed = "10.0.0.1:4001";
    fake.setListing(QByteArray::fromStdString("List of devices attached\n" + listed + "\tdevice\n\n"));
    fake.hang("disconnect");
    const QString adb = QString::fromStdString(fake.dir() + "/ADB/adb");

    bool closing = true;
    bool ranWhileClosing = false;
    QTimer::singleShot(0, [&] {
        ranWhileClosing = closing;
        // Only once it hangs: let go before, it would not wait at all.
        EXPECT_TRUE(fake.waitForCall("hang|disconnect|" + listed));
        fake.stopHanging("disconnect");
    });
    std::vector<std::string> calls;
    adb::closeTool(adb, {{adb, {"kill-adb"}}}, [&] {
        closing = false;
        calls = fake.calls();
    }, app::waitAnswering);
    EXPECT_TRUE(ranWhileClosing);
    EXPECT_EQ(calls, (std::vector<std::string>{"start|devices", "end|devices", "hang|disconnect|" + listed,
                                               "start|kill-adb", "end|kill-adb"}));
}

}  // namespace
