#include "app/inert_rich_text.h"

#include <QAbstractTextDocumentLayout>
#include <QObject>
#include <QSizeF>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFormat>
#include <QTextFragment>
#include <QTextFrame>
#include <QTextObjectInterface>
#include <QTextTable>
#include <QUrl>
#include <QVariant>

#include <utility>
#include <vector>

namespace app {
namespace {

// Images that are never measured, drawn or opened.
class BlindImages : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    QSizeF intrinsicSize(QTextDocument*, int, const QTextFormat&) override { return {}; }
    void drawObject(QPainter*, const QRectF&, QTextDocument*, int, const QTextFormat&) override {}
};

// Every resource the markup asks for is empty: style sheets (<link>,
// @import) and background images while the markup is read.
class NothingLoadingDocument : public QTextDocument {
public:
    NothingLoadingDocument()
    {
        // The stock image handler, when a resource is empty, opens the image
        // by its name directly; this document's never looks at images.
        documentLayout()->registerHandler(QTextFormat::ImageObject, &m_images);
    }

    bool askedForResources() const { return m_asked; }

protected:
    QVariant loadResource(int, const QUrl&) override
    {
        m_asked = true;
        return {};
    }

private:
    BlindImages m_images;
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

}  // namespace

QString inertRichText(const QString& text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    NothingLoadingDocument document;
    document.setHtml(text);
    cleanDocument(document);
    const QString html = document.toHtml();
    // What the label will read must ask for nothing; should Qt's writer ever
    // name a resource after all, the text is shown without its formatting.
    NothingLoadingDocument check;
    check.setHtml(html);
    if (check.askedForResources() || cleanDocument(check))
        return Qt::convertFromPlainText(document.toPlainText());
    return html;
}

}  // namespace app

#include "inert_rich_text.moc"
