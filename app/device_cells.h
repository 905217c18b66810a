#pragma once

#include <QStyledItemDelegate>
#include <QTableWidgetItem>

// The cells of the device table. Their texts come from the service (device
// name, expiry, status) or from the user's edits, so any of them may be
// megabytes long; laying such a text out word-wrapped takes the window
// tens of seconds, on every paint.
namespace app {

// Far longer than any device name, endpoint, date or status; a longer text
// is shown cut (and elided), so a cell never lays out more than this.
inline constexpr int kMaxShownCellChars = 256;
// The tooltip of a cut cell: a box of wrapped lines that any real text
// fills whole, and that stays on the screen.
inline constexpr int kMaxCellToolTipChars = 2000;

// A cell that holds its text whole: an edit, and KẾT NỐI DADOZOVOR reading
// column 1, get all of it. A text longer than is shown offers itself in the
// cell's tooltip. Cells sort by their text in the user's locale order,
// whatever the column holds.
class TextCell : public QTableWidgetItem {
public:
    explicit TextCell(const QString& text) : QTableWidgetItem(text) {}

    QVariant data(int role) const override;
    bool operator<(const QTableWidgetItem& other) const override;

    // While it is set into the sort column of a sorted table, a cell is
    // arriving: against a cell of equal text it sorts after, in either
    // order, so its row lands after the rows already there that sort equal
    // to it (Qt places such a cell at the first place whose cell does not
    // sort before it). Otherwise cells of equal text sort equal.
    void setArriving(bool arriving) { m_arriving = arriving; }

private:
    bool m_arriving = false;
};

// Shows each cell's text cut to kMaxShownCellChars.
class CutTextDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QString displayText(const QVariant& value, const QLocale& locale) const override;
};

}  // namespace app
