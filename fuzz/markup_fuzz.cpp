// Markup for the notice and status lines: whatever the input, what a line
// is given is plain text within its bound, or markup of the rebuild's own
// grammar (read here by a checker of its own, not the rebuild's reader):
// within its bound, every element of the allowlist closed in order, text
// escaped, nesting and elements bounded, and rebuilt again to itself. Its
// text keeps the text bounds: at most the budget of shown characters, a
// few marks on a character, bidi controls bounded, and none of the
// characters Qt makes structure of. Qt lays it out in bounded work (a
// stall is a libFuzzer timeout) with no font larger than the bounds.

#include <QAbstractTextDocumentLayout>
#include <QByteArray>
#include <QGuiApplication>
#include <QString>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/markup_rebuild.h"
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

bool isOneOf(const QString& name, std::initializer_list<const char*> names)
{
    for (const char* one : names) {
        if (name == QLatin1String(one))
            return true;
    }
    return false;
}

bool isList(const QString& name)
{
    return isOneOf(name, {"ul", "ol"});
}

// The text shown, one character after another, against the text bounds.
class ShownCheck {
public:
    explicit ShownCheck(bool markup) : m_markup(markup) {}

    void character(char32_t c)
    {
        FUZZ_CHECK(c != 0xFFFC && !QChar::isNonCharacter(c) && !QChar::isSurrogate(c));
        FUZZ_CHECK(!m_markup || (c != QChar::LineSeparator && c != QChar::ParagraphSeparator));
        if (c != QChar::Nbsp && QChar::isSpace(c)) {
            // A run of white space shows as one space, at a line's start as
            // none.
            if (!m_lineStart && !m_space)
                shown(1);
            m_space = true;
            m_marks = 0;
            return;
        }
        m_space = false;
        m_lineStart = false;
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining
            || category == QChar::Mark_Enclosing || c == 0x200C || c == 0x200D) {
            FUZZ_CHECK(++m_marks <= app::kMaxMarksPerBase);
        } else {
            m_marks = 0;
        }
        if ((c >= 0x202A && c <= 0x202E && c != 0x202C) || (c >= 0x2066 && c <= 0x2068)) {
            FUZZ_CHECK(++m_bidiDepth <= app::kMaxBidiDepth);
            FUZZ_CHECK(++m_bidiControls <= app::kMaxBidiControls);
        } else if (c == 0x202C || c == 0x2069) {
            FUZZ_CHECK(--m_bidiDepth >= 0);
        }
        shown(1);
    }

    // An entity: a character that is no mark, or its letters shown.
    void entity(int count)
    {
        m_marks = 0;
        shown(count);
    }

    void shown(int count)
    {
        m_lineStart = false;
        m_space = false;
        m_shown += count;
        // The budget, and the "…" past it.
        FUZZ_CHECK(!m_markup || m_shown <= app::kMaxShownChars + 1);
    }

    void lineBreak()
    {
        shown(1);
        newLine();
    }

    // After a line break or at a block's edge.
    void newLine()
    {
        m_marks = 0;
        m_lineStart = true;
        m_space = false;
    }

    void text(const QString& text, int from, int to)
    {
        for (int at = from; at < to; ++at) {
            const QChar c = text[at];
            if (c.isHighSurrogate() && at + 1 < to && text[at + 1].isLowSurrogate()) {
                character(QChar::surrogateToUcs4(c, text[at + 1]));
                ++at;
            } else {
                character(c.unicode());
            }
        }
    }

private:
    bool m_markup;
    int m_shown = 0;
    int m_marks = 0;
    int m_bidiDepth = 0;
    int m_bidiControls = 0;
    bool m_lineStart = true;
    bool m_space = false;
};

// The attributes `element` may carry, each as name="value" with a value of
// letters, digits and a few signs, never a quote, '<', '>' or '&'.
void checkAttributes(const QString& element, const QString& attributes)
{
    int at = 0;
    while (at < attributes.size()) {
        FUZZ_CHECK(attributes[at] == QLatin1Char(' '));
        const int equals = attributes.indexOf(QLatin1String("=\""), at);
        FUZZ_CHECK(equals > at + 1);
        const QString name = attributes.mid(at + 1, equals - at - 1);
        FUZZ_CHECK(name == QLatin1String("style") || (element == QLatin1String("font") && isOneOf(name, {"color", "size"}))
                   || (name == QLatin1String("align") && isOneOf(element, {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6"})));
        const int end = attributes.indexOf(QLatin1Char('"'), equals + 2);
        FUZZ_CHECK(end > equals + 2);
        for (const QChar c : attributes.mid(equals + 2, end - equals - 2)) {
            FUZZ_CHECK(c.unicode() < 0x80 && (c.isLetterOrNumber() || QStringLiteral("#:;.- ()").contains(c)));
        }
        if (name == QLatin1String("style")) {
            for (const QString& declaration : attributes.mid(equals + 2, end - equals - 2).split(QLatin1Char(';'))) {
                const QString property = declaration.section(QLatin1Char(':'), 0, 0);
                FUZZ_CHECK(isOneOf(property, {"color", "background-color", "font-weight", "font-style",
                                              "text-decoration", "font-size", "text-align", "margin-top",
                                              "margin-right", "margin-bottom", "margin-left"}));
                // The one value written with parentheses: a link's colour.
                FUZZ_CHECK(!declaration.contains(QLatin1Char('('))
                           || declaration == QLatin1String("color:palette(link)"));
            }
        }
        at = end + 1;
    }
}

// `shown` is "<qt>", the rebuild's markup, "</qt>".
void checkRebuiltGrammar(const QString& shown)
{
    FUZZ_CHECK(shown.startsWith(QLatin1String("<qt>")) && shown.endsWith(QLatin1String("</qt>")));
    const QString body = shown.mid(4, shown.size() - 9);
    std::vector<QString> open;
    int lists = 0;
    int elements = 0;
    ShownCheck text(true);
    int at = 0;
    while (at < body.size()) {
        const QChar c = body[at];
        FUZZ_CHECK(c != QLatin1Char('>'));
        if (c == QLatin1Char('&')) {
            const int semicolon = body.indexOf(QLatin1Char(';'), at);
            FUZZ_CHECK(semicolon > at + 1 && semicolon - at <= 10);
            for (const QChar e : body.mid(at + 1, semicolon - at - 1)) {
                FUZZ_CHECK(e.unicode() < 0x80 && (e.isLetterOrNumber() || e == QLatin1Char('#')));
            }
            // Escaped by the rebuild: one character; left to Qt: as written.
            const QString entity = body.mid(at, semicolon + 1 - at);
            text.entity(isOneOf(entity, {"&lt;", "&gt;", "&amp;", "&quot;"}) ? 1 : entity.size());
            at = semicolon + 1;
            continue;
        }
        if (c != QLatin1Char('<')) {
            int next = at;
            while (next < body.size() && body[next] != QLatin1Char('<') && body[next] != QLatin1Char('&'))
                ++next;
            text.text(body, at, next);
            at = next;
            continue;
        }
        const int end = body.indexOf(QLatin1Char('>'), at);
        FUZZ_CHECK(end > at);
        const QString tag = body.mid(at + 1, end - at - 1);
        at = end + 1;
        if (tag == QLatin1String("br")) {
            FUZZ_CHECK(++elements <= app::kMaxElements);
            text.lineBreak();
            continue;
        }
        const QString name = tag.section(QLatin1Char(' '), 0, 0);
        if (isOneOf(name.startsWith(QLatin1Char('/')) ? name.mid(1) : name,
                    {"p", "div", "center", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li"}))
            text.newLine();
        if (tag.startsWith(QLatin1Char('/'))) {
            FUZZ_CHECK(!open.empty() && open.back() == tag.mid(1));
            lists -= isList(open.back()) ? 1 : 0;
            open.pop_back();
            continue;
        }
        FUZZ_CHECK(isOneOf(name, {"b", "strong", "i", "em", "u", "s", "small", "big", "sub", "sup", "font", "span",
                                  "code", "p", "div", "center", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li"}));
        checkAttributes(name, tag.mid(name.size()));
        if (name == QLatin1String("li")) {
            FUZZ_CHECK(!open.empty() && isList(open.back()));
        }
        open.push_back(name);
        lists += isList(name) ? 1 : 0;
        FUZZ_CHECK(++elements <= app::kMaxElements);
        FUZZ_CHECK(static_cast<int>(open.size()) <= app::kMaxNesting);
        FUZZ_CHECK(lists <= app::kMaxListNesting);
    }
    FUZZ_CHECK(open.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ensureApplication();
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));

    const QString plain = app::plainTextOfMarkup(text);
    FUZZ_CHECK(plain.size() <= app::kMaxPlainTextChars);

    const QString shown = app::rebuildMarkup(text);
    FUZZ_CHECK(app::rebuildMarkup(shown) == shown);
    if (!Qt::mightBeRichText(shown)) {
        FUZZ_CHECK(shown.size() <= app::kMaxPlainTextChars);
        ShownCheck(false).text(shown, 0, shown.size());
        return 0;
    }
    FUZZ_CHECK(shown.size() <= app::kMaxRebuiltChars);
    checkRebuiltGrammar(shown);

    // What the line is given, laid out as the line does.
    QTextDocument line;
    line.setHtml(shown);
    line.setTextWidth(600);
    (void)line.documentLayout()->documentSize();
    for (QTextBlock block = line.begin(); block.isValid(); block = block.next()) {
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            FUZZ_CHECK(format.fontPointSize() <= app::kMaxFontPoints);
            FUZZ_CHECK(format.intProperty(QTextFormat::FontPixelSize) <= app::kMaxFontPixels);
        }
    }
    return 0;
}
