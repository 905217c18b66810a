// Markup for the notice and status lines: whatever the input, what the
// markup check lets through parses in bounded work, and what the line is
// given lays out in bounded work (a stall is a libFuzzer timeout), with no
// tables or frames deeper and no font larger than the bounds.

#include <QAbstractTextDocumentLayout>
#include <QByteArray>
#include <QGuiApplication>
#include <QString>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextFrame>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "app/inert_rich_text.h"
#include "app/markup_bounds.h"
#include "fuzz/fuzz_check.h"

namespace {

// Qt's text layout needs fonts, so a GUI application without a display.
void ensureApplication()
{
    static int argc = 1;
    static char name[] = "fuzz_markup";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* application = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QGuiApplication(argc, argv);
    }();
    (void)application;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ensureApplication();
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));

    // Markup the check lets through is cheap for Qt's parser (which lays
    // nothing out here): a stall is a libFuzzer timeout.
    if (app::checkMarkup(text) == app::MarkupCheck::Fits) {
        QTextDocument parsed;
        parsed.setHtml(text);
    }

    const QString plain = app::plainTextOfMarkup(text);
    FUZZ_CHECK(plain.size() <= app::kMaxPlainTextChars);

    // What the line is given, laid out as the line does.
    const QString shown = app::inertRichText(text);
    if (!Qt::mightBeRichText(shown)) {
        FUZZ_CHECK(shown.size() <= app::kMaxPlainTextChars);
        return 0;
    }
    QTextDocument line;
    line.setHtml(shown);
    FUZZ_CHECK(app::frameDepth(line) <= app::kMaxTableDepth);
    line.setTextWidth(600);
    (void)line.documentLayout()->documentSize();
    for (QTextBlock block = line.begin(); block.isValid(); block = block.next()) {
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            FUZZ_CHECK(format.fontPointSize() <= 24);
            FUZZ_CHECK(format.intProperty(QTextFormat::FontPixelSize) <= 32);
        }
    }
    return 0;
}
