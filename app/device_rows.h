#pragma once

#include <QString>

#include <mutex>
#include <vector>

class QTableWidget;

// Rows on their way into the device table.
namespace app {

// One row of the device table: one relay's four values, in column order.
struct DeviceRow {
    QString name;      // THIẾT BỊ
    QString endpoint;  // IP
    QString expiry;    // HẠN DÙNG
    QString status;    // TRẠNG THÁI
};

// Rows that workers have handed over and the GUI thread has not added yet.
// Any thread adds; the GUI thread takes every waiting row at once, so the
// rows that came while it was busy are added in one pass, and each row
// costs one posted action at most (one per pass, not one per row).
class WaitingRows {
public:
    // Adds `row` after the waiting ones. True when the caller must post a
    // pass that takes them: none is posted yet. A pass posted earlier and
    // not yet run takes this row too.
    bool add(DeviceRow row);

    // Takes every waiting row, in the order they were added; the next add
    // posts a new pass.
    std::vector<DeviceRow> takeAll();

private:
    std::mutex m_lock;
    std::vector<DeviceRow> m_rows;  // guarded by m_lock
    bool m_passPosted = false;      // guarded: a pass is posted and has not taken the rows yet
};

// Adds `rows` to `table` in their order, each row whole (its four cells set
// before anything is drawn). With sorting on, each row goes straight to its
// sorted place, after the rows that sort equal to it: where sorting the
// table again with the row appended last would put it, without sorting the
// whole table again for each (a locale-aware sort of thousands of rows per
// row is what froze the window); a pass of many rows appends them and
// sorts the table once, which places them the same. Without sorting, after
// the last row. GUI thread.
void addRows(QTableWidget& table, const std::vector<DeviceRow>& rows);

}  // namespace app
