// The notice line shows the service's text formatted, and loads nothing that
// the text names: the real window and notice monitor against a loopback
// service, with fifos standing for files that would block whoever opens them.

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/app/window_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::HttpTestServer;
using testing_support::WindowFixture;

// A fifo that counts the processes opening it for reading. A watcher thread
// waits to open it for writing, which completes only when a reader opens it;
// it then closes at once, so the reader reads an empty file instead of
// blocking for good, and waits again.
class WatchedFifo {
public:
    WatchedFifo(const testing_support::TempDir& dir, const std::string& name) : m_path(dir.path() + "/" + name)
    {
        if (::mkfifo(m_path.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo " + m_path);
        m_watcher = std::thread([this] {
            while (!m_done) {
                const int fd = ::open(m_path.c_str(), O_WRONLY);
                if (fd >= 0 && !m_done)
                    ++m_openers;
                if (fd >= 0)
                    ::close(fd);
            }
        });
    }

    ~WatchedFifo()
    {
        m_done = true;
        // Lets the watcher's open complete: a reader of our own.
        while (m_watcher.joinable()) {
            const int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (fd >= 0)
                ::close(fd);
            m_watcher.join();
        }
    }

    const std::string& path() const { return m_path; }
    int openers() const { return m_openers; }

private:
    std::string m_path;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_openers{0};
    std::thread m_watcher;
};

class NoticeLine : public ::testing::Test {
protected:
    // Builds the window with a service whose notice is `notice`, and waits
    // until the notice line shows it.
    void showNotice(const std::string& notice)
    {
        m_server = testing_support::startNoticeService(notice);
        ASSERT_TRUE(m_server);
        m_window = std::make_unique<WindowFixture>([this](Environment& environment) {
            environment.serviceAddress = QString::fromStdString(m_server->address());
        });
        ASSERT_TRUE(WindowFixture::processUntil([this] { return !label()->text().isEmpty(); }, 10000));
    }

    // Lays the line out and paints it, as showing the window does.
    QImage render()
    {
        m_window->window->show();
        (void)label()->sizeHint();
        return label()->grab().toImage();
    }

    QLabel* label() { return m_window->ui->label; }

    testing_support::TempDir m_dir{"vorna-notice"};
    std::unique_ptr<HttpTestServer> m_server;
    std::unique_ptr<WindowFixture> m_window;
};

TEST_F(NoticeLine, NothingTheMarkupNamesIsOpened)
{
    // Every way Qt's rich text loads a resource, each naming a fifo (which
    // would block the window in open()), a missing file and a share.
    struct ResourceCase {
        const char* name;
        const char* markup;  // %1 is replaced by the resource's name
    };
    const std::vector<ResourceCase> cases = {
        {"img src", R"html(<img src="%1"> hello)html"},
        {"img src as a file address", R"html(<img src="file://%1"> hello)html"},
        {"img with a size", R"html(<img src="%1" width="10" height="10"> hello)html"},
        {"body background", R"html(<body background="%1">hello</body>)html"},
        {"table and cell background", R"html(<table background="%1"><tr><td background="%1">hello</td></tr></table>)html"},
        {"css background-image", R"html(<span style="background-image: url(%1)">hello</span>)html"},
        {"css background shorthand", R"html(<p style="background: url('%1')">hello</p>)html"},
        {"style sheet background", R"html(<style>p { background-image: url("%1") }</style><p>hello</p>)html"},
        {"linked style sheet", R"html(<p>hello</p><link rel="stylesheet" type="text/css" href="%1">)html"},
        {"imported style sheet", R"html(<style>@import url("%1");</style><p>hello</p>)html"},
    };
    for (const ResourceCase& c : cases) {
        for (const char* target : {"fifo", "missing/picture.png", "//127.0.0.1/share/picture.png"}) {
            SCOPED_TRACE(std::string(c.name) + " naming " + target);
            testing_support::TempDir dir("vorna-notice");
            WatchedFifo fifo(dir, "fifo");
            const std::string resource = std::string(target) == "fifo" ? fifo.path()
                                         : target[0] == '/'              ? std::string(target)
                                                                         : dir.path() + "/" + target;
            showNotice(QString::fromUtf8(c.markup).arg(QString::fromStdString(resource)).toStdString());
            const QImage picture = render();
            EXPECT_FALSE(picture.isNull());
            // The line keeps the text and names no resource; the fifo was
            // never opened.
            EXPECT_TRUE(label()->text().contains("hello"));
            EXPECT_FALSE(label()->text().contains(QString::fromStdString(resource))) << label()->text().toStdString();
            EXPECT_EQ(fifo.openers(), 0);
            // The window still answers at once.
            bool answered = false;
            QMetaObject::invokeMethod(label(), [&] { answered = true; }, Qt::QueuedConnection);
            EXPECT_TRUE(WindowFixture::processUntil([&] { return answered; }, 5000));
            m_window->window->hide();
        }
    }
}

TEST_F(NoticeLine, MarkupIsStillShownFormatted)
{
    showNotice(R"html(<b>Bảo trì</b> <font color="#00c000" size="6">22h</font><br>lúc <i>tối nay</i>)html");
    QTextDocument shown;
    shown.setHtml(label()->text());
    EXPECT_EQ(shown.toPlainText().toStdString(), "Bảo trì 22h\nlúc tối nay");
    bool bold = false, green = false, larger = false, italic = false;
    const qreal normalSize = shown.defaultFont().pointSizeF();
    for (QTextBlock block = shown.begin(); block.isValid(); block = block.next()) {
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            if (fragment.text() == "Bảo trì")
                bold = format.fontWeight() == QFont::Bold;
            if (fragment.text() == "22h") {
                green = format.foreground().color() == QColor("#00c000");
                larger = format.fontPointSize() > normalSize
                         || format.intProperty(QTextFormat::FontSizeAdjustment) > 0;
            }
            if (fragment.text() == "tối nay")
                italic = format.fontItalic();
        }
    }
    EXPECT_TRUE(bold);
    EXPECT_TRUE(green);
    EXPECT_TRUE(larger);
    EXPECT_TRUE(italic);
    // And it is drawn so: the green of the hour shows on the line.
    const QImage picture = render();
    bool greenPixel = false;
    for (int y = 0; y < picture.height() && !greenPixel; ++y) {
        for (int x = 0; x < picture.width() && !greenPixel; ++x) {
            const QColor pixel = picture.pixelColor(x, y);
            greenPixel = pixel.green() > 150 && pixel.red() < 80 && pixel.blue() < 80;
        }
    }
    EXPECT_TRUE(greenPixel);
}

// A notice of three lines without margins fills the line's three lines.
TEST_F(NoticeLine, ThreeParagraphsWithoutMarginsAllShow)
{
    showNotice(R"html(<p style="margin:0">Bảo trì</p><p style="margin:0">lúc 22h</p><p style="margin:0">tối nay</p>)html");
    render();
    // The line is three lines high: all three show, none is cut by more
    // than a few pixels.
    const int below = label()->heightForWidth(label()->width()) - label()->maximumHeight();
    EXPECT_LT(below, label()->fontMetrics().lineSpacing() / 4);
    QTextDocument shown;
    shown.setHtml(label()->text());
    EXPECT_EQ(shown.toPlainText().toStdString(), "Bảo trì\nlúc 22h\ntối nay");
}

TEST_F(NoticeLine, PlainTextIsShownUnchanged)
{
    showNotice("Xin chào 3 < 4 & 5 > 2");
    EXPECT_EQ(label()->text().toStdString(), "Xin chào 3 < 4 & 5 > 2");
}

}  // namespace
