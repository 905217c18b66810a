#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "tests/app/window_fixture.h"

namespace {

using testing_support::WindowFixture;

// Builds the window with `dir` as the working directory, where the images
// are looked up.
class WindowIn {
public:
    explicit WindowIn(const QString& dir) : m_previous(QDir::currentPath())
    {
        QDir::setCurrent(dir);
        m_fixture = std::make_unique<WindowFixture>();
    }
    ~WindowIn() { QDir::setCurrent(m_previous); }
    WindowFixture& operator*() { return *m_fixture; }
    WindowFixture* operator->() { return m_fixture.get(); }

private:
    QString m_previous;
    std::unique_ptr<WindowFixture> m_fixture;
};

std::string colourAt(const QImage& image, QWidget* widget, QWidget* window, QPoint inWidget)
{
    return image.pixelColor(widget->mapTo(window, inWidget)).name().toStdString();
}

// Inside the border, above the text.
QPoint buttonFace(QWidget* button)
{
    return QPoint(button->width() / 2, 2);
}

TEST(Appearance, StyleSheetsGiveTheFixedColours)
{
    WindowIn fixture(QStringLiteral(VORNA_IMAGES_ROOT));
    Ui_MainWindow& ui = *fixture->ui;
    QMainWindow* window = fixture->window;
    ui.AdRow(QStringLiteral("B-x-1"), QStringLiteral("127.0.0.2:4000"), QStringLiteral("2026-12-31"),
             QStringLiteral("1"));
    ui.AdRow(QStringLiteral("A-x-1"), QStringLiteral("127.0.0.2:4001"), QStringLiteral("2026-12-31"),
             QStringLiteral("1"));
    window->show();
    ASSERT_EQ(window->size(), QSize(750, 300));

    const QImage shot = window->grab().toImage();
    shot.save(QStringLiteral(VORNA_TEST_OUTPUT_DIR "/window.png"));

    struct Probe {
        const char* what;
        QWidget* widget;
        QPoint at;
        QColor expected;
    };
    QWidget* viewport = ui.tableWidget->viewport();
    const int rowHeight = ui.tableWidget->rowHeight(0);
    const QPoint firstRow(ui.tableWidget->columnWidth(0) - 5, rowHeight / 2);
    const Probe probes[] = {
        {"window background", ui.centralwidget, QPoint(2, 2), QColor("#c7c9c6")},
        {"LOAD TOKEN", ui.pushButton_35, buttonFace(ui.pushButton_35), QColor("#ffa500")},
        {"ĐÓNG TOOL", ui.pushButton_37, buttonFace(ui.pushButton_37), QColor("#ffa500")},
        {"KẾT NỐI DADOZOVOR", ui.pushButton_38, buttonFace(ui.pushButton_38), QColor("#272f46")},
        {"HỖ TRỢ", ui.pushButton_40, buttonFace(ui.pushButton_40), QColor("#272f46")},
        {"first row", viewport, firstRow, QColor("#363636")},
        {"alternate row", viewport, firstRow + QPoint(0, rowHeight), QColor("#323232")},
        {"table below the rows", viewport, QPoint(10, viewport->height() - 5), QColor("#323232")},
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.what);
        EXPECT_EQ(colourAt(shot, probe.widget, window, probe.at), probe.expected.name().toStdString());
    }
}

TEST(Appearance, ImagesAreLoadedFromTheWorkingDirectory)
{
    {
        WindowIn fixture(QStringLiteral(VORNA_IMAGES_ROOT));
        EXPECT_FALSE(fixture->window->windowIcon().isNull());
        EXPECT_FALSE(fixture->ui->pushButton_41->icon().isNull());
    }
    testing_support::TempDir empty("vorna-no-images");
    WindowIn fixture(QString::fromStdString(empty.path()));
    fixture->window->show();
    EXPECT_TRUE(fixture->window->isVisible());
    EXPECT_TRUE(fixture->window->windowIcon().isNull());
    EXPECT_TRUE(fixture->ui->pushButton_41->icon().isNull());
}

}  // namespace
