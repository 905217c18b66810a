#include "app/device_cells.h"

#include <QTextDocument>

#include "app/markup_rebuild.h"

namespace app {

QVariant TextCell::data(int role) const
{
    if (role == Qt::ToolTipRole) {
        const QString whole = text();
        // Escaped: a tooltip reads text that looks like markup as markup.
        // Spaces stay spaces, so that the tooltip wraps.
        if (whole.size() > kMaxShownCellChars)
            return Qt::convertFromPlainText(cutText(whole, kMaxCellToolTipChars), Qt::WhiteSpaceNormal);
    }
    return QTableWidgetItem::data(role);
}

bool TextCell::operator<(const QTableWidgetItem& other) const
{
    const int order = QString::localeAwareCompare(text(), other.text());
    if (order != 0)
        return order < 0;
    // Ascending, Qt asks whether each cell there sorts before the arriving
    // one; descending, whether the arriving one sorts before each cell.
    const auto* peer = dynamic_cast<const TextCell*>(&other);
    return m_arriving || (peer && peer->m_arriving);
}

QString CutTextDelegate::displayText(const QVariant& value, const QLocale& locale) const
{
    if (value.userType() == QMetaType::QString) {
        const QString text = value.toString();
        if (text.size() > kMaxShownCellChars)
            return QStyledItemDelegate::displayText(cutText(text, kMaxShownCellChars), locale);
    }
    return QStyledItemDelegate::displayText(value, locale);
}

}  // namespace app
