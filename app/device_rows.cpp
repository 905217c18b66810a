#include "app/device_rows.h"

#include <QHeaderView>
#include <QTableWidget>

#include <utility>

#include "app/device_cells.h"

namespace app {

bool WaitingRows::add(DeviceRow row)
{
    const std::lock_guard<std::mutex> guard(m_lock);
    m_rows.push_back(std::move(row));
    if (m_passPosted)
        return false;
    m_passPosted = true;
    return true;
}

std::vector<DeviceRow> WaitingRows::takeAll()
{
    const std::lock_guard<std::mutex> guard(m_lock);
    m_passPosted = false;
    return std::exchange(m_rows, {});
}

namespace {

constexpr int kColumns = 4;

// Placing a row costs about a tenth of a millisecond at 2,000 rows (the
// table tells its views that its rows moved); sorting 2,000 rows once, a
// few milliseconds. A pass with more rows than this appends them all and
// sorts once; the result is the same, since the sort is stable.
constexpr std::size_t kRowsPlacedOneByOne = 32;

void appendRow(QTableWidget& table, const DeviceRow& row)
{
    const QString texts[kColumns] = {row.name, row.endpoint, row.expiry, row.status};
    const int last = table.rowCount();
    table.insertRow(last);
    for (int column = 0; column < kColumns; ++column)
        table.setItem(last, column, new TextCell(texts[column]));
}

void addRow(QTableWidget& table, const DeviceRow& row)
{
    const QString texts[kColumns] = {row.name, row.endpoint, row.expiry, row.status};
    TextCell* cells[kColumns];
    for (int column = 0; column < kColumns; ++column)
        cells[column] = new TextCell(texts[column]);

    const int sortColumn = table.horizontalHeader()->sortIndicatorSection();
    const int last = table.rowCount();
    table.insertRow(last);
    if (!table.isSortingEnabled() || sortColumn < 0 || sortColumn >= kColumns) {
        for (int column = 0; column < kColumns; ++column)
            table.setItem(last, column, cells[column]);
        return;
    }
    // With sorting on, setting a row's cell in the sort column moves the
    // row to its sorted place (a binary search; the other rows stay as they
    // are), and setting its other cells moves nothing. So the sort cell goes
    // first, into the empty row, and the other three follow it to wherever
    // it went. An arriving cell sorts after its equals, as the row appended
    // last would by a stable sort.
    TextCell* sortCell = cells[sortColumn];
    sortCell->setArriving(true);
    table.setItem(last, sortColumn, sortCell);
    sortCell->setArriving(false);
    const int placed = table.row(sortCell);
    for (int column = 0; column < kColumns; ++column) {
        if (column != sortColumn)
            table.setItem(placed, column, cells[column]);
    }
}

}  // namespace

void addRows(QTableWidget& table, const std::vector<DeviceRow>& rows)
{
    if (rows.size() <= kRowsPlacedOneByOne || !table.isSortingEnabled()) {
        for (const DeviceRow& row : rows)
            addRow(table, row);
        return;
    }
    // Sorting is off while the rows are appended, each whole; turning it on
    // sorts the table once, by the same column and order.
    table.setSortingEnabled(false);
    for (const DeviceRow& row : rows)
        appendRow(table, row);
    table.setSortingEnabled(true);
}

}  // namespace app
