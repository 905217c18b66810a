#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "app/device_cells.h"
#include "tests/app/window_fixture.h"
#include "tests/support/diagnostics_capture.h"

namespace {

using testing_support::WindowFixture;

class DeviceTable : public ::testing::Test {
protected:
    void addRows(const QStringList& names)
    {
        for (const QString& name : names)
            ui().AdRow(name, QStringLiteral("ip-of-") + name, QStringLiteral("exp"),
                       QStringLiteral("st"));
    }

    QStringList column(int index) const
    {
        QStringList texts;
        for (int row = 0; row < table()->rowCount(); ++row)
            texts << table()->item(row, index)->text();
        return texts;
    }

    void clickHeader(int section)
    {
        QHeaderView* header = table()->horizontalHeader();
        const QPoint centre(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                            header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, centre);
    }

    void clickRow(int row)
    {
        const QRect cell = table()->visualRect(table()->model()->index(row, 0));
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, cell.center());
    }

    Ui_MainWindow& ui() const { return *m_fixture.ui; }
    QTableWidget* table() const { return m_fixture.ui->tableWidget; }

    WindowFixture m_fixture;
};

TEST_F(DeviceTable, StartsEmptyWithFourColumnsSortedDescendingByName)
{
    EXPECT_EQ(table()->rowCount(), 0);
    EXPECT_EQ(table()->columnCount(), 4);
    EXPECT_TRUE(table()->isSortingEnabled());
    EXPECT_EQ(table()->horizontalHeader()->sortIndicatorSection(), 0);
    EXPECT_EQ(table()->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
}

TEST_F(DeviceTable, HeaderClicksReverseOrSwitchTheSortColumn)
{
    m_fixture.window->show();
    ui().AdRow(QStringLiteral("B-x-1"), QStringLiteral("10.0.0.1:3"), QStringLiteral("z"), QStringLiteral("1"));
    ui().AdRow(QStringLiteral("A-x-1"), QStringLiteral("10.0.0.1:1"), QStringLiteral("y"), QStringLiteral("2"));
    ui().AdRow(QStringLiteral("C-x-1"), QStringLiteral("10.0.0.1:2"), QStringLiteral("x"), QStringLiteral("3"));
    EXPECT_EQ(column(0), (QStringList{"C-x-1", "B-x-1", "A-x-1"}));

    clickHeader(0);
    EXPECT_EQ(column(0), (QStringList{"A-x-1", "B-x-1", "C-x-1"}));

    clickHeader(1);  // another column sorts ascending
    EXPECT_EQ(column(1), (QStringList{"10.0.0.1:1", "10.0.0.1:2", "10.0.0.1:3"}));
    EXPECT_EQ(column(0), (QStringList{"A-x-1", "C-x-1", "B-x-1"}));

    clickHeader(2);
    EXPECT_EQ(column(2), (QStringList{"x", "y", "z"}));
}

TEST_F(DeviceTable, RowsPostedFromManyThreadsStayWholeWhileSorted)
{
    constexpr int kThreads = 6;
    constexpr int kRowsEach = 40;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([this, t] {
            for (int i = 0; i < kRowsEach; ++i) {
                const QString key = QStringLiteral("%1-%2").arg(t).arg(i, 3, 10, QLatin1Char('0'));
                ui().threAdRow(QStringLiteral("dev-") + key, QStringLiteral("ip-") + key,
                               QStringLiteral("exp-") + key, QStringLiteral("st-") + key);
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    ASSERT_TRUE(WindowFixture::processUntil([&] { return table()->rowCount() == kThreads * kRowsEach; }));

    QStringList names = column(0);
    for (int row = 0; row < table()->rowCount(); ++row) {
        const QString key = table()->item(row, 0)->text().mid(4);
        EXPECT_EQ(table()->item(row, 1)->text(), QStringLiteral("ip-") + key);
        EXPECT_EQ(table()->item(row, 2)->text(), QStringLiteral("exp-") + key);
        EXPECT_EQ(table()->item(row, 3)->text(), QStringLiteral("st-") + key);
    }
    QStringList sorted = names;
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
        return QString::localeAwareCompare(a, b) > 0;
    });
    EXPECT_EQ(names, sorted);
}

TEST_F(DeviceTable, ABurstOfRowsIsAddedWholeAtTheirSortedPlacesAfterTheirEquals)
{
    // Rows that a worker posts while the GUI thread is busy are added
    // together once it is free. Each lands where sorting the table again
    // with it appended last would put it: after the rows that sort equal to
    // it (LOAD TOKEN twice lists every phone twice under one name), in
    // whichever column and order the table is sorted by.
    struct Row {
        const char* name;
        const char* expiry;
        const char* status;
    };
    struct BurstCase {
        const char* what;
        int column;
        Qt::SortOrder order;
        int copies;  // of the burst: a few rows are placed one by one, many sorted once
    };
    const std::vector<Row> earlier = {{"B-x-1", "2030-01-02", "1"}, {"A-x-1", "2030-01-01", "2"},
                                      {"A-x-1", "2030-01-02", "1"}};
    const std::vector<Row> burst = {{"C-x-1", "2030-01-01", "1"}, {"A-x-1", "2030-01-01", "1"},
                                    {"B-x-1", "2030-01-03", "2"}, {"D-y-2", "2030-01-02", "1"},
                                    {"A-x-1", "2030-01-02", "2"}, {"b-x-1", "2030-01-01", "3"}};
    const BurstCase cases[] = {
        {"names, descending (the table's start)", 0, Qt::DescendingOrder, 1},
        {"names, ascending", 0, Qt::AscendingOrder, 1},
        {"expiry, descending", 2, Qt::DescendingOrder, 1},
        {"status, ascending", 3, Qt::AscendingOrder, 1},
        {"many rows, names, descending", 0, Qt::DescendingOrder, 20},
        {"many rows, status, ascending", 3, Qt::AscendingOrder, 20},
    };
    for (const BurstCase& c : cases) {
        SCOPED_TRACE(c.what);
        WindowFixture fixture;
        QTableWidget* table = fixture.ui->tableWidget;
        table->sortByColumn(c.column, c.order);
        // Every row's endpoint is its own; the other cells say whose they are.
        std::vector<std::array<QString, 4>> rows;
        for (const Row& row : earlier) {
            rows.push_back({row.name, QStringLiteral("ip-%1").arg(rows.size()), row.expiry, row.status});
            fixture.ui->AdRow(rows.back()[0], rows.back()[1], rows.back()[2], rows.back()[3]);
        }
        std::vector<std::array<QString, 4>> expected;
        for (int row = 0; row < table->rowCount(); ++row)
            expected.push_back({table->item(row, 0)->text(), table->item(row, 1)->text(),
                                table->item(row, 2)->text(), table->item(row, 3)->text()});
        for (int copy = 0; copy < c.copies; ++copy) {
            for (const Row& row : burst)
                rows.push_back({row.name, QStringLiteral("ip-%1").arg(rows.size()), row.expiry, row.status});
        }
        std::thread worker([&] {
            for (std::size_t i = earlier.size(); i < rows.size(); ++i)
                fixture.ui->threAdRow(rows[i][0], rows[i][1], rows[i][2], rows[i][3]);
        });
        worker.join();
        EXPECT_EQ(table->rowCount(), static_cast<int>(earlier.size()));

        expected.insert(expected.end(), rows.begin() + static_cast<std::ptrdiff_t>(earlier.size()), rows.end());
        std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
            const int order = QString::localeAwareCompare(a[c.column], b[c.column]);
            return c.order == Qt::AscendingOrder ? order < 0 : order > 0;
        });
        ASSERT_TRUE(WindowFixture::processUntil([&] { return table->rowCount() == static_cast<int>(rows.size()); }));
        for (int row = 0; row < table->rowCount(); ++row) {
            for (int column = 0; column < 4; ++column)
                EXPECT_EQ(table->item(row, column)->text(), expected[static_cast<std::size_t>(row)][column])
                    << "row " << row << ", column " << column;
        }
        // The sort column and order are as they were.
        EXPECT_EQ(table->horizontalHeader()->sortIndicatorSection(), c.column);
        EXPECT_EQ(table->horizontalHeader()->sortIndicatorOrder(), c.order);
    }
}

TEST_F(DeviceTable, SelectedEndpointsFollowTheSelectionAndLogRowIndexes)
{
    m_fixture.window->show();
    addRows({"C", "B", "A"});  // shown C, B, A
    table()->item(1, 1)->setText(QStringLiteral("edited:5555"));
    table()->item(2, 1)->setText(QString());

    {
        testing_support::DiagnosticsCapture capture;
        EXPECT_TRUE(ui().Get_Check_EDIT().isEmpty());
        EXPECT_TRUE(capture.lines().empty());
    }

    clickRow(2);
    clickRow(0);
    clickRow(1);
    testing_support::DiagnosticsCapture capture;
    EXPECT_EQ(ui().Get_Check_EDIT(), (QStringList{"", "ip-of-C", "edited:5555"}));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"2", "0", "1"}));

    clickRow(0);  // a second click deselects only that row
    EXPECT_EQ(ui().Get_Check_EDIT(), (QStringList{"", "edited:5555"}));
}

TEST_F(DeviceTable, LongCellsAreShownCutAndKeptWhole)
{
    m_fixture.window->show();
    struct LongCell {
        int column;
        int length;
    };
    // A device name of 10 MB, laid out word-wrapped, froze the window 30 s.
    const LongCell cases[] = {{0, 10 * 1024 * 1024}, {1, 5000}, {2, 5000}, {3, app::kMaxShownCellChars + 1}};
    const auto longText = [](const LongCell& c) {
        return (QStringLiteral("c%1 ").arg(c.column) + QStringLiteral("word ").repeated(c.length / 5 + 1)).left(c.length);
    };
    // Each long text comes with a row holding as much of it as is shown.
    for (const LongCell& c : cases) {
        for (const QString& text : {longText(c), longText(c).left(app::kMaxShownCellChars)}) {
            QString cells[4];
            for (int column = 0; column < 4; ++column)
                cells[column] = column == c.column ? text : QStringLiteral("c%1-short%2").arg(c.column).arg(column);
            ui().AdRow(cells[0], cells[1], cells[2], cells[3]);
        }
    }
    // Painting lays out every cell in view.
    ASSERT_FALSE(table()->grab().isNull());

    const int lineHeight = table()->fontMetrics().lineSpacing();
    for (const LongCell& c : cases) {
        SCOPED_TRACE("column " + std::to_string(c.column));
        const QString whole = longText(c);
        const auto rowHolding = [&](int length) {
            int row = 0;
            while (row < table()->rowCount() && table()->item(row, c.column)->text().size() != length)
                ++row;
            return row;
        };
        const int row = rowHolding(whole.size());
        const int shownRow = rowHolding(app::kMaxShownCellChars);
        ASSERT_LT(row, table()->rowCount());
        ASSERT_LT(shownRow, table()->rowCount());
        const QTableWidgetItem* cell = table()->item(row, c.column);
        // The cell holds the whole text; it shows only its start.
        EXPECT_EQ(cell->text().size(), whole.size());
        EXPECT_TRUE(cell->text() == whole);
        const auto* view = static_cast<QAbstractItemView*>(table());
        EXPECT_LE(view->sizeHintForRow(row), view->sizeHintForRow(shownRow) + lineHeight);
        // Its tooltip holds the text, up to a bound.
        QTextDocument tip;
        tip.setHtml(cell->data(Qt::ToolTipRole).toString());
        const QString tipText = tip.toPlainText();
        EXPECT_TRUE(tipText.startsWith(whole.left(std::min<int>(whole.size(), app::kMaxCellToolTipChars - 1))));
        EXPECT_LE(tipText.size(), app::kMaxCellToolTipChars);
        if (c.column == 1) {
            table()->selectionModel()->select(table()->model()->index(row, 0),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
            EXPECT_EQ(ui().Get_Check_EDIT(), QStringList{whole});
            table()->clearSelection();
        }
    }
    // A text that is shown whole has no tooltip.
    for (int row = 0; row < table()->rowCount(); ++row) {
        if (table()->item(row, 0)->text() == QStringLiteral("short")) {
            EXPECT_FALSE(table()->item(row, 1)->data(Qt::ToolTipRole).isValid());
        }
    }
}

}  // namespace
