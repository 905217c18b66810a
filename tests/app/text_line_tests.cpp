// Whatever the service sends as its notice, the real window shows it in
// bounded work and keeps its shape: the same size, every button inside it.
// Each case runs the real notice monitor against a loopback service.

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/appearance.h"
#include "app/markup_rebuild.h"
#include "tests/app/window_fixture.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/http_test_server.h"

namespace {

using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpTestServer;
using testing_support::WindowFixture;

std::string repeated(const std::string& piece, std::size_t times)
{
    std::string whole;
    whole.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        whole += piece;
    return whole;
}

// Lays the window out and paints it (saved as `screenshot`.png), then
// checks that it kept its size, stays on the screen with every button
// inside it, and that `line` kept to its lines.
void expectShapeKept(QMainWindow* window, QLabel* line, const QString& screenshot)
{
    QCoreApplication::processEvents();
    const QImage picture = window->grab().toImage();
    ASSERT_FALSE(picture.isNull());
    picture.save(QStringLiteral(VORNA_TEST_OUTPUT_DIR "/%1.png").arg(screenshot));

    EXPECT_LE(window->width(), 750);
    EXPECT_LE(window->height(), 300);
    EXPECT_LE(window->minimumSizeHint().width(), 750);
    EXPECT_LE(window->minimumSizeHint().height(), 300);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(window->width(), screen.width());
    EXPECT_LE(window->height(), screen.height());
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        SCOPED_TRACE(button->objectName().toStdString());
        const QRect inWindow(button->mapTo(window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window->rect().contains(inWindow));
    }
    EXPECT_LE(line->height(), app::look::kTextLineMaxLines * line->fontMetrics().lineSpacing());
}

// Whether the line shows the notice as sent (plain text as it is, markup
// rebuilt and formatted) or only the words of its markup (escaped into a
// paragraph).
enum class Shown { AsSent, AsWords };

struct NoticeCase {
    const char* name;
    std::function<std::string()> notice;
    Shown shown;
    const char* words;  // shown on the line, from its start
};

std::string caseName(const ::testing::TestParamInfo<NoticeCase>& info)
{
    return info.param.name;
}

class HostileNotice : public ::testing::TestWithParam<NoticeCase> {
protected:
    // Builds the window with a service whose notice is `notice`, and waits
    // until the notice monitor has shown it (true) or failed its call.
    bool showNotice(const std::string& notice)
    {
        m_server = testing_support::startNoticeService(notice);
        EXPECT_TRUE(m_server);
        if (!m_server)
            return false;
        testing_support::DiagnosticsCapture capture;
        m_window = std::make_unique<WindowFixture>([this](Environment& environment) {
            environment.serviceAddress = QString::fromStdString(m_server->address());
        });
        m_window->window->show();
        // The monitor writes the notice (or "Lỗi") before it posts it.
        const bool answered = WindowFixture::processUntil([&] { return !capture.lines().empty(); }, 30000);
        EXPECT_TRUE(answered);
        if (!answered || capture.lines().front() == "Lỗi")
            return false;
        return WindowFixture::processUntil([this] { return !label()->text().isEmpty(); }, 30000);
    }

    QLabel* label() { return m_window->ui->label; }
    QMainWindow* window() { return m_window->window; }

    std::unique_ptr<HttpTestServer> m_server;
    std::unique_ptr<WindowFixture> m_window;
};

TEST_P(HostileNotice, IsShownInBoundedWorkAndTheWindowKeepsItsShape)
{
    const NoticeCase& c = GetParam();
    const bool shown = showNotice(c.notice());
    // A later bound on replies may turn the largest notices into failed
    // calls; what reaches the line must then be shown as below.
    if (std::string(c.name) != "notice_5MB") {
        ASSERT_TRUE(shown);
    }

    expectShapeKept(window(), label(), QStringLiteral("notice-%1").arg(QString::fromLatin1(c.name)));
    if (!shown)
        return;

    // The line shows the notice's first words; what Qt is given is bounded
    // and holds nothing but the rebuild's own markup: no table, style sheet,
    // span, font family or resource, however the notice asked for them.
    const QString given = label()->text();
    QTextDocument onLine;
    onLine.setHtml(given);
    EXPECT_TRUE(onLine.toPlainText().startsWith(QString::fromUtf8(c.words)))
        << onLine.toPlainText().left(200).toStdString();
    const bool markup = Qt::mightBeRichText(given);
    EXPECT_LE(given.size(), markup ? app::kMaxRebuiltChars : app::kMaxPlainTextChars);
    if (markup) {
        EXPECT_TRUE(given.startsWith(QStringLiteral("<qt>"))) << given.left(300).toStdString();
        EXPECT_EQ(app::rebuildMarkup(given), given);
        for (const char* never : {"<table", "<td", "<style", "<img", "href", "src=", "colspan", "font-family"}) {
            EXPECT_FALSE(given.contains(QLatin1String(never))) << never;
        }
    }
    const QString noticeWords = app::plainTextOfMarkup(QString::fromStdString(c.notice()));
    const bool words = given == (noticeWords.isEmpty() ? QStringLiteral("<qt></qt>")
                                 : app::rebuildMarkup("<qt>" + Qt::convertFromPlainText(noticeWords, Qt::WhiteSpaceNormal) + "</qt>"));
    EXPECT_EQ(words, c.shown == Shown::AsWords) << given.left(300).toStdString();
    if (words) {
        EXPECT_FALSE(given.contains(QStringLiteral("<ul")));
    }
    // No text is taller than the largest font shown.
    for (QTextBlock block = onLine.begin(); block.isValid(); block = block.next()) {
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            EXPECT_LE(format.fontPointSize(), app::kMaxFontPoints);
            EXPECT_LE(format.intProperty(QTextFormat::FontPixelSize), app::kMaxFontPixels);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    , HostileNotice,
    ::testing::Values(
        // Qt made rows × spanned columns cells (41 million): a gigabyte and
        // climbing, the window frozen from the start.
        NoticeCase{"table_colspan",
                   [] {
                       return "<table>" + repeated("<tr>", 2000) + R"(<tr><td colspan="20480">x</td></tr></table>)";
                   },
                   Shown::AsSent, "x"},
        // A closing tag that matches nothing left <style> last, so Qt read
        // the growing sheet again at each: 524 MB, frozen.
        NoticeCase{"style_sheet_read_again",
                   [] { return "Bảo trì<style>" + repeated("br{}</x>", 1500) + repeated("<br>", 1000); },
                   Shown::AsSent, "Bảo trì"},
        // Each selector of the list copied the whole declaration list: frozen.
        NoticeCase{"style_selector_list",
                   [] {
                       return "<style>" + repeated("br,", 1800) + "br{" + repeated("a:b;", 1300) + "}</style>Bảo trì"
                              + repeated("<br>", 1300);
                   },
                   Shown::AsWords, "Bảo trì"},
        // Written back by Qt with the family on every fragment: the text
        // grew several-fold before the label read it again.
        NoticeCase{"font_family_on_many_fragments",
                   [] {
                       return R"(<span style="font-family:)" + std::string(9000, 'f') + R"(">Bảo trì )"
                              + repeated("x<i>y</i>", 700) + "</span>";
                   },
                   Shown::AsWords, "Bảo trì"},
        // Overflowed the stack in Qt's table layout at every start.
        NoticeCase{"tables_4000_deep", [] { return repeated("<table><tr><td>", 4000) + "Bảo trì"; },
                   Shown::AsWords, "Bảo trì"},
        // Froze the window for 14 seconds.
        NoticeCase{"tables_16_deep", [] { return repeated("<table><tr><td>", 16) + "Bảo trì"; },
                   Shown::AsSent, "Bảo trì"},
        // Each widened the window to 32767 pixels.
        NoticeCase{"lists_10000_deep", [] { return "Bảo trì" + repeated("<ul><li>", 10000) + "22h"; },
                   Shown::AsWords, "Bảo trì"},
        NoticeCase{"quotes_10000_deep",
                   [] { return "Bảo trì" + repeated("<blockquote>", 10000) + "22h"; }, Shown::AsWords,
                   "Bảo trì"},
        // Grew the window to 17596×11867.
        NoticeCase{"font_size_9999px",
                   [] { return std::string(R"(<span style="font-size:9999px">Bảo trì</span> 22h)"); },
                   Shown::AsSent, "Bảo trì"},
        NoticeCase{"font_size_9999pt",
                   [] { return std::string(R"(<p style="font: bold 9999pt">Bảo trì</p> 22h)"); },
                   Shown::AsSent, "Bảo trì"},
        // Widened the window to 32767 pixels.
        NoticeCase{"notice_500KB_plain", [] { return repeated("Bảo trì hệ thống ", 500 * 1024 / 20); },
                   Shown::AsSent, "Bảo trì hệ thống"},
        NoticeCase{"notice_500KB_markup", [] { return repeated("<b>Bảo trì</b> hệ thống ", 500 * 1024 / 32); },
                   Shown::AsWords, "Bảo trì hệ thống"},
        NoticeCase{"notice_5MB", [] { return repeated("Bảo trì hệ thống ", 5 * 1024 * 1024 / 20); },
                   Shown::AsSent, "Bảo trì hệ thống"}),
    caseName);

// The status line masks the token, whatever its length: a token of 20,000
// characters that has run out makes a warning as long.
TEST(StatusLine, ALongWarningKeepsTheWindowsShape)
{
    const std::string token = "TOKEN-" + std::string(20000, 'x');
    auto server = HttpTestServer::start([](const HttpRequest& request) {
        if (request.body.rfind("t=api-get-ngay", 0) == 0)
            return HttpResponse::json(R"({"data":[["t","-1","active"]]})");
        return HttpResponse::close();
    });
    ASSERT_TRUE(server);
    WindowFixture fixture([&](Environment& environment) {
        environment.serviceAddress = QString::fromStdString(server->address());
        QDir().mkpath(environment.programDir + "/bin");
        QFile file(environment.programDir + "/bin/token.txt");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(token + "\n"));
    });
    fixture.window->show();
    QLabel* status = fixture.ui->label_2;
    ASSERT_TRUE(WindowFixture::processUntil([&] { return !status->text().isEmpty(); }, 30000));
    EXPECT_TRUE(status->text().startsWith("[****"));
    expectShapeKept(fixture.window, status, QStringLiteral("status-long-token"));
}

}  // namespace
