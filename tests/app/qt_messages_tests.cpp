#include <QDir>
#include <QFont>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/qt_messages.h"
#include "common/diagnostics.h"
#include "tests/app/window_fixture.h"
#include "tests/common/log_reading.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::logLines;
using testing_support::WindowFixture;

// Qt's messages routed to the diagnostics, with the log open in a folder of
// its own; Qt's own handler again afterwards.
class QtMessagesInLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        app::forgetQtMessages();
        m_previous = app::routeQtMessagesToDiagnostics();
        ASSERT_TRUE(common::startDiagnosticsLog(m_dir.path()));
    }
    void TearDown() override
    {
        common::stopDiagnosticsLog();
        qInstallMessageHandler(m_previous);
    }

    std::vector<std::string> log() const { return logLines(m_dir.path() + "/" + std::string(common::kLogFileName)); }

    bool logHas(const std::string& line) const
    {
        const std::vector<std::string> lines = log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    testing_support::DiagnosticsCapture m_capture;
    testing_support::TempDir m_dir{"vorna-qt-messages"};
    QtMessageHandler m_previous = nullptr;
};

// A warning in a paint routine would come at every repaint: it is written a
// few times, then once more saying that its repeats are left out. Another
// message still comes through meanwhile, escaped and cut like every echo.
TEST_F(QtMessagesInLog, AQtWarningIsOneLineAndAFloodOfItStopsAfterAFew)
{
    QFont font;
    for (int i = 0; i < 50; ++i)
        font.setPixelSize(0);
    const std::string longText = "two\nlines " + std::string(2 * common::kMaxEchoBytes, 'x');
    qWarning("%s", longText.c_str());
    font.setPixelSize(-1);

    const std::string warning = "Qt warning: QFont::setPixelSize: Pixel size <= 0 (0)";
    std::vector<std::string> expected(app::kQtMessageRepeatsShown, warning);
    expected.push_back(warning + " (" + std::to_string(app::kQtMessageRepeatsShown + 1)
                       + " times; further repeats are left out)");
    const std::vector<std::string> lines = log();
    ASSERT_EQ(lines.size(), expected.size() + 2);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
    const std::string& cut = lines[expected.size()];
    EXPECT_EQ(cut.rfind("Qt warning: two\\x0Alines xxx", 0), 0u) << cut;
    EXPECT_LT(cut.size(), common::kMaxEchoBytes + 100);
    EXPECT_NE(cut.find("(" + std::to_string(longText.size()) + " bytes in all)"), std::string::npos);
    EXPECT_EQ(lines.back(), "Qt warning: QFont::setPixelSize: Pixel size <= 0 (-1)");
}

// The offscreen platform opens nothing: both commands fail as a system
// that cannot open the address or the file does, and each says so, beside
// Qt's own warning about it.
TEST_F(QtMessagesInLog, ASupportPageOrTokenFileTheSystemCannotOpenIsLogged)
{
    WindowFixture fixture;
    QTest::mouseClick(fixture.ui->pushButton_40, Qt::LeftButton);
    const std::string support = "Support page not opened: the system could not open http://127.0.0.1:9/support";
    EXPECT_TRUE(WindowFixture::processUntil([&] { return logHas(support); })) << support;

    const std::string tokenFile = fixture.m_programDir.writeFile("bin/token.txt", "abc\n");
    QTest::mouseClick(fixture.ui->pushButton_36, Qt::LeftButton);
    const std::string token = "Token file not opened: the system could not open "
        + QDir::toNativeSeparators(QString::fromStdString(tokenFile)).toStdString();
    EXPECT_TRUE(WindowFixture::processUntil([&] { return logHas(token); })) << token;

    const std::vector<std::string> lines = log();
    for (const std::string address : {"'http://127.0.0.1:9/support'", "token.txt'"}) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("Qt warning: ", 0) == 0 && line.find(address) != std::string::npos;
        })) << "no warning of Qt's about " << address;
    }
}

}  // namespace
