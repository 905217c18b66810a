#include "app/inert_rich_text.h"

#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFormat>
#include <QTextFragment>
#include <QTextFrame>
#include <QTextTable>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/markup_bounds.h"

namespace app {
namespace {

// The largest text shown: twice the height of the lines' own text, which
// still fits the line's height and leaves every word readable.
constexpr qreal kMaxFontPoints = 24;
constexpr int kMaxFontPixels = 32;

// Every resource the markup asks for is empty: style sheets (<link>,
// @import) and background images while the markup is read. The document
// is never laid out, so its images are never measured or opened, and what
// its text costs to lay out is known before anything lays it out.
class NothingLoadingDocument : public QTextDocument {
public:
    bool askedForResources() const { return m_asked; }

protected:
    QVariant loadResource(int, const QUrl&) override
    {
        m_asked = true;
        return {};
    }

private:
    bool m_asked = false;
};

template <typename Format>
bool dropBackgroundImage(Format& format)
{
    if (!format.hasProperty(QTextFormat::BackgroundImageUrl))
        return false;
    format.clearProperty(QTextFormat::BackgroundImageUrl);
    return true;
}

// Drops the background image addresses of `frame`, its tables' cells and
// the frames inside it; true when there was one.
bool cleanFrames(QTextFrame* frame)
{
    bool found = false;
    QTextFrameFormat frameFormat = frame->frameFormat();
    if (dropBackgroundImage(frameFormat)) {
        frame->setFrameFormat(frameFormat);
        found = true;
    }
    if (auto* table = qobject_cast<QTextTable*>(frame)) {
        for (int row = 0; row < table->rows(); ++row) {
            for (int column = 0; column < table->columns(); ++column) {
                QTextTableCell cell = table->cellAt(row, column);
                QTextCharFormat cellFormat = cell.format();
                if (dropBackgroundImage(cellFormat)) {
                    cell.setFormat(cellFormat);
                    found = true;
                }
            }
        }
    }
    for (QTextFrame* child : frame->childFrames())
        found = cleanFrames(child) || found;
    return found;
}

// Drops every image and every background image address from `document`;
// true when there was one.
bool cleanDocument(QTextDocument& document)
{
    bool found = cleanFrames(document.rootFrame());

    // Images go last to first, so that removing one leaves the positions of
    // those before it as they were.
    std::vector<std::pair<int, int>> images;
    QTextCursor cursor(&document);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat blockFormat = block.blockFormat();
        QTextCharFormat blockCharFormat = block.charFormat();
        const bool blockChanged = dropBackgroundImage(blockFormat);
        const bool blockCharChanged = dropBackgroundImage(blockCharFormat);
        if (blockChanged || blockCharChanged) {
            found = true;
            cursor.setPosition(block.position());
            if (blockChanged)
                cursor.setBlockFormat(blockFormat);
            if (blockCharChanged)
                cursor.setBlockCharFormat(blockCharFormat);
        }
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            QTextCharFormat format = fragment.charFormat();
            if (format.isImageFormat()) {
                images.emplace_back(fragment.position(), fragment.length());
            } else if (dropBackgroundImage(format)) {
                found = true;
                cursor.setPosition(fragment.position());
                cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
                cursor.setCharFormat(format);
            }
        }
    }
    for (auto image = images.rbegin(); image != images.rend(); ++image) {
        cursor.setPosition(image->first);
        cursor.setPosition(image->first + image->second, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    return found || !images.empty();
}

// Brings every font size of `document` down to the largest shown.
void boundFontSizes(QTextDocument& document)
{
    const auto bound = [](QTextCharFormat format, bool* changed) {
        if (format.hasProperty(QTextFormat::FontPointSize) && format.fontPointSize() > kMaxFontPoints) {
            format.setFontPointSize(kMaxFontPoints);
            *changed = true;
        }
        if (format.hasProperty(QTextFormat::FontPixelSize)
            && format.intProperty(QTextFormat::FontPixelSize) > kMaxFontPixels) {
            format.setProperty(QTextFormat::FontPixelSize, kMaxFontPixels);
            *changed = true;
        }
        return format;
    };
    struct Change {
        int position;
        int length;  // 0: the block's own character format
        QTextCharFormat format;
    };
    std::vector<Change> changes;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        bool changed = false;
        QTextCharFormat blockFormat = bound(block.charFormat(), &changed);
        if (changed)
            changes.push_back({block.position(), 0, blockFormat});
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            changed = false;
            QTextCharFormat format = bound(fragment.charFormat(), &changed);
            if (changed)
                changes.push_back({fragment.position(), fragment.length(), format});
        }
    }
    QTextCursor cursor(&document);
    for (const Change& change : changes) {
        cursor.setPosition(change.position);
        if (change.length == 0) {
            cursor.setBlockCharFormat(change.format);
        } else {
            cursor.setPosition(change.position + change.length, QTextCursor::KeepAnchor);
            cursor.setCharFormat(change.format);
        }
    }
}

// Text to show without formatting: escaped, so the label reads none of it
// as markup.
QString plainShown(const QString& plain)
{
    return Qt::convertFromPlainText(plain);
}

}  // namespace

int frameDepth(const QTextDocument& document)
{
    int deepest = 0;
    std::vector<std::pair<QTextFrame*, int>> frames{{document.rootFrame(), 0}};
    while (!frames.empty()) {
        const auto [frame, depth] = frames.back();
        frames.pop_back();
        deepest = std::max(deepest, depth);
        for (QTextFrame* child : frame->childFrames())
            frames.emplace_back(child, depth + 1);
    }
    return deepest;
}

QString inertRichText(const QString& text)
{
    if (!Qt::mightBeRichText(text)) {
        const QString cut = cutText(text, kMaxPlainTextChars);
        return Qt::mightBeRichText(cut) ? plainShown(cut) : cut;
    }
    if (checkMarkup(text) != MarkupCheck::Fits)
        return plainShown(plainTextOfMarkup(text));
    NothingLoadingDocument document;
    document.setHtml(text);
    const QString words = cutText(document.toPlainText(), kMaxPlainTextChars);
    // Qt's importer can nest tables deeper than its element tree does: a
    // table that follows another inside a table whose cells are all done
    // goes into the last cell of the one before. So the document's own
    // nesting is checked, before anything lays it out.
    if (frameDepth(document) > kMaxTableDepth)
        return plainShown(words);
    cleanDocument(document);
    boundFontSizes(document);
    const QString html = document.toHtml();
    // What the label will read must ask for nothing; should Qt's writer ever
    // name a resource after all, the text is shown without its formatting.
    NothingLoadingDocument check;
    check.setHtml(html);
    if (check.askedForResources() || cleanDocument(check))
        return plainShown(words);
    return html;
}

}  // namespace app
