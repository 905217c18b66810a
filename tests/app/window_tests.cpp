#include <QDesktopServices>
#include <QFile>
#include <QMainWindow>
#include <QObject>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>

#include <mutex>

#include <thread>
#include <vector>

#include "app/gui_posting.h"
#include "tests/app/window_fixture.h"

namespace {

using testing_support::WindowFixture;

TEST(PanelToggle, EachClickFlipsThePanelAndTheyNeverDisagree)
{
    WindowFixture fixture;
    fixture.window->show();
    QPushButton* toggle = fixture.ui->pushButton_41;
    QWidget* panel = fixture.ui->widget;

    ASSERT_TRUE(toggle->isChecked());
    EXPECT_TRUE(panel->isVisible());
    for (bool expectedOn : {false, true, false, true}) {
        QTest::mouseClick(toggle, Qt::LeftButton);
        EXPECT_EQ(toggle->isChecked(), expectedOn);
        EXPECT_EQ(panel->isVisible(), expectedOn);
    }
}

TEST(GuiPosting, ActionsRunOnTheGuiThreadInPostingOrder)
{
    std::vector<int> order;
    std::vector<bool> onGuiThread;
    std::thread poster([&] {
        for (int i = 0; i < 500; ++i) {
            app::postToGui([&order, &onGuiThread, i] {
                order.push_back(i);
                onGuiThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
            });
        }
    });
    poster.join();
    ASSERT_TRUE(WindowFixture::processUntil([&] { return order.size() == 500; }));
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
        EXPECT_TRUE(onGuiThread[static_cast<std::size_t>(i)]);
    }
}

// Stands in for the browser: records every address the program opens.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_urls;
    }

public slots:
    void open(const QUrl& url)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_urls << url;
    }

private:
    // A std::mutex, which ThreadSanitizer sees (QMutex lives inside Qt).
    mutable std::mutex m_lock;
    QList<QUrl> m_urls;
};

TEST(SupportPage, EveryPressOfEitherButtonOpensItOnce)
{
    WindowFixture fixture;
    OpenedUrls browser;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");

    QTest::mouseClick(fixture.ui->pushButton_40, Qt::LeftButton);
    QTest::mouseClick(fixture.ui->pushButton_40, Qt::LeftButton);
    QTest::mouseClick(fixture.ui->pushButton_39, Qt::LeftButton);

    EXPECT_TRUE(WindowFixture::processUntil([&] { return browser.urls().size() >= 3; }));
    QTest::qWait(100);
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    const QList<QUrl> urls = browser.urls();
    ASSERT_EQ(urls.size(), 3);
    for (const QUrl& url : urls)
        EXPECT_EQ(url, QUrl(QStringLiteral("http://127.0.0.1:9/support")));
}

TEST(TokenFileCommand, OpensAnExistingTokenFileAndNeverCreatesOne)
{
    WindowFixture fixture;
    OpenedUrls editor;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &editor, "open");
    const std::string tokenFile = fixture.m_programDir.path() + "/bin/token.txt";

    QTest::mouseClick(fixture.ui->pushButton_36, Qt::LeftButton);
    QTest::qWait(300);
    EXPECT_TRUE(editor.urls().isEmpty());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(tokenFile)));

    fixture.m_programDir.writeFile("bin/token.txt", "abc\n");
    QTest::mouseClick(fixture.ui->pushButton_36, Qt::LeftButton);
    EXPECT_TRUE(WindowFixture::processUntil([&] { return !editor.urls().isEmpty(); }));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_EQ(editor.urls(), QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(tokenFile))});
}

}  // namespace

#include "window_tests.moc"
