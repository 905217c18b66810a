#include <QProcess>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

// The program ends at once, and no library's teardown runs after it: on
// Windows std::_Exit is ExitProcess, which still runs every DLL's detach
// code (Qt's static destructors), where a lock held by a killed worker or
// a pool waiting for its threads can hang the program without a window.
TEST(ProcessEnd, EndsWithTheGivenCodeAndRunsNoTeardown)
{
    struct Case {
        const char* name;
        const char* how;
        int code;
        bool tornDown;
    };
    const std::vector<Case> cases = {
        // Shows the probe works: a plain return runs the library's teardown.
        {"returning from main", "return", 0, true},
        {"ending now with 0", "end", 0, false},
        {"ending now keeps the code", "end", 3, false},
    };
    testing_support::TempDir dir("vorna-end");
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = dir.path() + "/torn-down-" + std::to_string(round++);
        QProcess driver;
        driver.setProgram(QStringLiteral(PROCESS_END_DRIVER));
        driver.setArguments({QString::fromStdString(marker), QString::number(c.code), QString::fromLatin1(c.how)});
        driver.start();
        ASSERT_TRUE(driver.waitForFinished(30000)) << driver.errorString().toStdString();
        EXPECT_EQ(driver.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(driver.exitCode(), c.code);
        EXPECT_EQ(std::filesystem::exists(marker), c.tornDown);
    }
}

}  // namespace
