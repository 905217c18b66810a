#include "app/markup_rebuild.h"

#include <QChar>
#include <QLatin1String>
#include <QStringList>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace app {
namespace {

// What the markup is made of, as read here: text (a range of the markup),
// an element's opening or closing tag, or something else (a comment, a
// declaration, a tag cut off by the end).
struct Token {
    enum Kind { Text, Open, Close, Other };
    Kind kind = Other;
    int from = 0;
    int to = 0;
    QString name;  // lower case
    bool selfClosed = false;
    std::vector<std::pair<QString, QString>> attributes;  // names lower case

    QString attribute(const char* wanted) const
    {
        for (const auto& [name, value] : attributes) {
            if (name == QLatin1String(wanted))
                return value;
        }
        return {};
    }
};

// Reads markup one token at a time, each character once. A '<' that starts
// no tag is text.
class TagReader {
public:
    explicit TagReader(const QString& text) : m_text(text), m_size(text.size()) {}

    bool atEnd() const { return m_pos >= m_size; }

    Token next()
    {
        Token token;
        const int start = m_pos;
        if (m_text[m_pos] != QLatin1Char('<') || !startsTag()) {
            const int tag = m_text.indexOf(QLatin1Char('<'), m_pos + 1);
            m_pos = tag < 0 ? m_size : tag;
            token.kind = Token::Text;
            token.from = start;
            token.to = m_pos;
            return token;
        }
        ++m_pos;
        if (QStringView(m_text).mid(m_pos, 3) == QStringView(u"!--")) {
            const int end = m_text.indexOf(QLatin1String("-->"), m_pos + 3);
            m_pos = end < 0 ? m_size : end + 3;
            return token;
        }
        const bool closing = at('/') && m_pos + 1 < m_size && isAsciiLetter(m_text[m_pos + 1]);
        if (!closing && !isAsciiLetter(m_text[m_pos])) {
            skipPast('>');
            return token;
        }
        m_pos += closing ? 1 : 0;
        while (m_pos < m_size && !m_text[m_pos].isSpace() && !at('/') && !at('>'))
            token.name += m_text[m_pos++].toLower();
        if (closing) {
            token.kind = skipPast('>') ? Token::Close : Token::Other;
            return token;
        }
        while (m_pos < m_size) {
            if (m_text[m_pos].isSpace()) {
                ++m_pos;
            } else if (at('>')) {
                ++m_pos;
                token.kind = Token::Open;
                return token;
            } else if (at('/')) {
                ++m_pos;
                token.selfClosed = at('>');
            } else {
                readAttribute(token);
            }
        }
        return token;  // cut off by the end: dropped
    }

    // Moves past the closing tag of `name` (its "</name" and the next '>'),
    // or to the end.
    void skipPastClosing(const QString& name)
    {
        const int end = m_text.indexOf(QLatin1String("</") + name, m_pos, Qt::CaseInsensitive);
        if (end < 0) {
            m_pos = m_size;
            return;
        }
        m_pos = end + 2;
        skipPast('>');
    }

private:
    static bool isAsciiLetter(QChar c)
    {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
    }

    bool at(char c) const { return m_pos < m_size && m_text[m_pos] == QLatin1Char(c); }

    // At a '<': a tag, a closing tag, a comment or a declaration follows.
    bool startsTag() const
    {
        if (m_pos + 1 >= m_size)
            return false;
        const QChar c = m_text[m_pos + 1];
        return isAsciiLetter(c) || c == QLatin1Char('/') || c == QLatin1Char('!') || c == QLatin1Char('?');
    }

    // Past the next `c`, or to the end; false at the end.
    bool skipPast(char c)
    {
        const int end = m_text.indexOf(QLatin1Char(c), m_pos);
        m_pos = end < 0 ? m_size : end + 1;
        return end >= 0;
    }

    // name, name=value, name="value" or name='value'.
    void readAttribute(Token& token)
    {
        QString name(m_text[m_pos++]);
        while (m_pos < m_size && !m_text[m_pos].isSpace() && !at('/') && !at('>') && !at('='))
            name += m_text[m_pos++];
        while (m_pos < m_size && m_text[m_pos].isSpace())
            ++m_pos;
        QString value;
        if (at('=')) {
            ++m_pos;
            while (m_pos < m_size && m_text[m_pos].isSpace())
                ++m_pos;
            if (at('"') || at('\'')) {
                const int end = m_text.indexOf(m_text[m_pos], m_pos + 1);
                const int valueEnd = end < 0 ? m_size : end;
                value = m_text.mid(m_pos + 1, valueEnd - m_pos - 1);
                m_pos = std::min(valueEnd + 1, m_size);
            } else {
                const int start = m_pos;
                while (m_pos < m_size && !m_text[m_pos].isSpace() && !at('>'))
                    ++m_pos;
                value = m_text.mid(start, m_pos - start);
            }
        }
        token.attributes.emplace_back(name.toLower(), value);
    }

    const QString& m_text;
    const int m_size;
    int m_pos = 0;
};

// The elements kept, and how each takes part in the rebuild.
enum class Kind { Inline, Break, Block, List, Item };

struct KeptElement {
    const char* name;
    Kind kind;
    const char* writtenAs = nullptr;  // when written as another element

    const char* written() const { return writtenAs ? writtenAs : name; }
};

constexpr KeptElement kKept[] = {
    {"b", Kind::Inline},     {"big", Kind::Inline},  {"code", Kind::Inline}, {"em", Kind::Inline},
    {"font", Kind::Inline},  {"i", Kind::Inline},    {"s", Kind::Inline},    {"small", Kind::Inline},
    {"span", Kind::Inline},  {"strong", Kind::Inline}, {"sub", Kind::Inline}, {"sup", Kind::Inline},
    {"u", Kind::Inline},     {"br", Kind::Break},    {"center", Kind::Block}, {"div", Kind::Block},
    {"h1", Kind::Block},     {"h2", Kind::Block},    {"h3", Kind::Block},    {"h4", Kind::Block},
    {"h5", Kind::Block},     {"h6", Kind::Block},    {"p", Kind::Block},     {"ol", Kind::List},
    {"ul", Kind::List},      {"li", Kind::Item},
    // A link keeps its look, as Qt's own style for a link with an address
    // gives it, and loses its address.
    {"a", Kind::Inline, "span"},
};

const KeptElement* kept(const QString& name)
{
    for (const KeptElement& element : kKept) {
        if (name == QLatin1String(element.name))
            return &element;
    }
    return nullptr;
}

bool isOneOf(const QString& name, std::initializer_list<const char*> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char* one) { return name == QLatin1String(one); });
}

// Elements whose content is no text for the reader: dropped whole.
bool hidesContent(const QString& name)
{
    return isOneOf(name, {"style", "script", "title", "head"});
}

// Dropped elements that part the words around them: cells, rows and the
// like. Qt starts a line at each of the blocks; the rebuild writes a line
// break there, separates a row's cells, and leaves a space for an address.
// Plain words have a space for a cell and a line break for the others.
bool isCell(const QString& name)
{
    return isOneOf(name, {"td", "th"});
}

bool isDroppedBlock(const QString& name)
{
    return isOneOf(name, {"tr", "table", "caption", "dl", "dt", "dd", "blockquote", "pre", "hr"});
}

bool partsLines(const QString& name)
{
    return isDroppedBlock(name) || name == QLatin1String("address");
}

// The character an entity after '&' at `from` stands for, for the common
// ones and numbered ones; `length` is set to the characters it takes after
// the '&'. The entity ends before `to`.
std::optional<QString> entityAt(const QString& text, int from, int to, int* length)
{
    // The longest name of an entity, the ';' not counted: Qt's longest
    // (thetasym) has 8 characters.
    constexpr int kMaxEntityChars = 9;
    int semicolon = from;
    while (semicolon < std::min(to, from + kMaxEntityChars + 1) && text[semicolon] != QLatin1Char(';'))
        ++semicolon;
    if (semicolon == from || semicolon - from > kMaxEntityChars || semicolon >= to
        || text[semicolon] != QLatin1Char(';'))
        return std::nullopt;
    const QString name = text.mid(from, semicolon - from);
    *length = semicolon - from + 1;
    if (name.startsWith(QLatin1Char('#'))) {
        bool ok = false;
        const bool hex = name.size() > 1 && (name[1] == QLatin1Char('x') || name[1] == QLatin1Char('X'));
        const uint code = name.mid(hex ? 2 : 1).toUInt(&ok, hex ? 16 : 10);
        if (!ok)
            return std::nullopt;
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return QString(QChar::ReplacementCharacter);
        const char32_t wide = code;
        return QString::fromUcs4(&wide, 1);
    }
    struct Named {
        const char* name;
        char16_t code;
    };
    static constexpr Named kNamed[] = {
        {"amp", u'&'},        {"lt", u'<'},         {"gt", u'>'},         {"quot", u'"'},
        {"apos", u'\''},      {"nbsp", u'\u00a0'},  {"copy", u'\u00a9'},  {"reg", u'\u00ae'},
        {"hellip", u'\u2026'}, {"ndash", u'\u2013'}, {"mdash", u'\u2014'}, {"laquo", u'\u00ab'},
        {"raquo", u'\u00bb'}, {"lsquo", u'\u2018'}, {"rsquo", u'\u2019'}, {"ldquo", u'\u201c'},
        {"rdquo", u'\u201d'}, {"bull", u'\u2022'},  {"middot", u'\u00b7'}, {"euro", u'\u20ac'},
        {"deg", u'\u00b0'},   {"times", u'\u00d7'},
        // The joiners, so that the bound on marks counts them.
        {"zwj", u'\u200d'},   {"zwnj", u'\u200c'},
    };
    for (const Named& named : kNamed) {
        if (name == QLatin1String(named.name))
            return QString(QChar(named.code));
    }
    return std::nullopt;
}

// A named entity this reader does not know, such as &agrave;: written on
// as it is, for Qt to read as the letter it names or to show as it is.
bool isOtherNamedEntity(const QString& text, int from, int length)
{
    if (length < 3 || !text[from].isLetter())
        return false;
    for (int at = from; at < from + length - 1; ++at) {
        if (text[at].unicode() > 0x7f || !text[at].isLetterOrNumber())
            return false;
    }
    return true;
}

// Attribute and style values, each kept only in its expected form and
// written in one form, so that reading it again gives it back unchanged.

// The look Qt's own style gives a link with an address (kept without it).
constexpr const char* kLinkColor = "palette(link)";
constexpr const char* kLinkDecoration = "underline";

// A channel of rgb(): 0 to 255, or a percentage of 255.
std::optional<int> colorChannel(const QString& text)
{
    const bool percent = text.endsWith(QLatin1Char('%'));
    const QString number = percent ? text.left(text.size() - 1).trimmed() : text;
    bool ok = false;
    const int value = number.size() <= 3 ? number.toInt(&ok) : 0;
    if (!ok || value < 0 || value > (percent ? 100 : 255))
        return std::nullopt;
    // Rounded as Qt rounds it.
    return percent ? int(std::lround(value * 2.55)) : value;
}

// #rgb, #rrggbb or a name; in a style also rgb(r, g, b), written as
// #rrggbb, and the link colour of the palette, which a link is given.
QString color(const QString& value, bool inStyle)
{
    const auto all = [&](int from, bool (*test)(QChar)) {
        return std::all_of(value.begin() + from, value.end(), test);
    };
    if (value.startsWith(QLatin1Char('#')) && (value.size() == 4 || value.size() == 7)
        && all(1, [](QChar c) { return c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('f')); }))
        return value;
    if (!value.isEmpty() && value.size() <= 20
        && all(0, [](QChar c) { return c >= QLatin1Char('a') && c <= QLatin1Char('z'); }))
        return value;
    if (!inStyle)
        return {};
    if (value == QLatin1String(kLinkColor))
        return value;
    if (value.startsWith(QLatin1String("rgb(")) && value.endsWith(QLatin1Char(')')) && value.size() <= 40) {
        const QStringList channels = value.mid(4, value.size() - 5).split(QLatin1Char(','));
        if (channels.size() != 3)
            return {};
        QString hex = QStringLiteral("#");
        for (const QString& channel : channels) {
            const std::optional<int> level = colorChannel(channel.trimmed());
            if (!level)
                return {};
            hex += QStringLiteral("%1").arg(*level, 2, 16, QLatin1Char('0'));
        }
        return hex;
    }
    return {};
}

QString oneOf(const QString& value, std::initializer_list<const char*> allowed)
{
    return isOneOf(value, allowed) ? value : QString();
}

QString fontWeight(const QString& value)
{
    if (value.size() == 3 && value[0] >= QLatin1Char('1') && value[0] <= QLatin1Char('9')
        && value.endsWith(QLatin1String("00")))
        return value;
    return oneOf(value, {"bold", "normal"});
}

QString textDecoration(const QString& value)
{
    const QStringList words = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty() || words.size() > 3)
        return {};
    for (const QString& word : words) {
        if (!isOneOf(word, {"none", "underline", "line-through", "overline"}))
            return {};
    }
    return words.join(QLatin1Char(' '));
}

// A length of `unit`s, without a sign, at most `most`.
std::optional<double> length(const QString& value, const char* unit, double most)
{
    if (!value.endsWith(QLatin1String(unit)))
        return std::nullopt;
    const QString number = value.left(value.size() - int(std::strlen(unit)));
    if (number.isEmpty() || number.size() > 8
        || !std::all_of(number.begin(), number.end(), [](QChar c) { return c.isDigit() || c == QLatin1Char('.'); }))
        return std::nullopt;
    bool ok = false;
    const double size = number.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return std::min(size, most);
}

// In pt or px, at most kMaxFontPoints or kMaxFontPixels; or one of CSS's
// named sizes, which Qt reads as at most three steps up, below <font size=7>.
QString fontSize(const QString& value)
{
    if (isOneOf(value, {"xx-small", "x-small", "small", "medium", "large", "x-large", "xx-large"}))
        return value;
    for (const auto& [unit, most] : {std::pair{"pt", kMaxFontPoints}, std::pair{"px", kMaxFontPixels}}) {
        if (const std::optional<double> size = length(value, unit, most))
            return QString::number(std::max(*size, 1.0)) + QLatin1String(unit);
    }
    return {};
}

// A margin in px (a bare 0 too), at most kMaxMarginPixels.
QString margin(const QString& value)
{
    if (value == QLatin1String("0"))
        return QStringLiteral("0px");
    if (const std::optional<double> size = length(value, "px", kMaxMarginPixels))
        return QString::number(*size) + QLatin1String("px");
    return {};
}

// The size of <font>: 1 to 7, or a step from the normal 3.
QString fontLevel(const QString& value)
{
    const bool relative = value.startsWith(QLatin1Char('+')) || value.startsWith(QLatin1Char('-'));
    bool ok = false;
    const int number = value.size() <= 3 ? value.toInt(&ok) : 0;
    if (!ok)
        return {};
    return QString::number(std::clamp(relative ? 3 + number : number, 1, 7));
}

QString alignment(const QString& value)
{
    return oneOf(value, {"left", "right", "center", "justify"});
}

// A style reduced to the properties kept, in one order, each with its last
// value of the right form; "!important" is read past, as Qt does. The
// margin shorthand is written as the four margins it sets. `link` starts
// from the look of a link, which the style's own values override.
QString keptStyle(const QString& style, bool link = false)
{
    struct Property {
        const char* name;
        QString (*form)(const QString&);
    };
    static const Property kProperties[] = {
        {"color", [](const QString& value) { return color(value, true); }},
        {"background-color", [](const QString& value) { return color(value, true); }},
        {"font-weight", fontWeight},
        {"font-style", [](const QString& value) { return oneOf(value, {"normal", "italic", "oblique"}); }},
        {"text-decoration", textDecoration},
        {"font-size", fontSize},
        {"text-align", alignment},
        {"margin-top", margin},
        {"margin-right", margin},
        {"margin-bottom", margin},
        {"margin-left", margin},
    };
    constexpr int kCount = sizeof kProperties / sizeof kProperties[0];
    constexpr int kFirstMargin = kCount - 4;
    QString values[kCount];
    if (link) {
        values[0] = QLatin1String(kLinkColor);
        values[4] = QLatin1String(kLinkDecoration);
    }
    for (const QString& declaration : style.split(QLatin1Char(';'))) {
        const int colon = declaration.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        const QString name = declaration.left(colon).trimmed().toLower();
        QString value = declaration.mid(colon + 1).trimmed().toLower();
        const int bang = value.indexOf(QLatin1Char('!'));
        if (bang >= 0 && value.mid(bang + 1).trimmed() == QLatin1String("important"))
            value = value.left(bang).trimmed();
        if (name == QLatin1String("margin")) {
            // One to four margins: top, right, bottom, left, the missing
            // ones repeating their opposite.
            const QStringList sides = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (sides.isEmpty() || sides.size() > 4)
                continue;
            static constexpr int kSideOf[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 2, 1}, {0, 1, 2, 3}};
            QString four[4];
            for (int i = 0; i < 4; ++i)
                four[i] = margin(sides[kSideOf[sides.size() - 1][i]]);
            if (std::all_of(std::begin(four), std::end(four), [](const QString& side) { return !side.isEmpty(); })) {
                for (int i = 0; i < 4; ++i)
                    values[kFirstMargin + i] = four[i];
            }
            continue;
        }
        for (int i = 0; i < kCount; ++i) {
            if (name == QLatin1String(kProperties[i].name)) {
                const QString kept = kProperties[i].form(value);
                if (!kept.isEmpty())
                    values[i] = kept;
            }
        }
    }
    QStringList kept;
    for (int i = 0; i < kCount; ++i) {
        if (!values[i].isEmpty())
            kept << QLatin1String(kProperties[i].name) + QLatin1Char(':') + values[i];
    }
    return kept.join(QLatin1Char(';'));
}

void appendEscaped(QString& out, QChar c)
{
    if (c == QLatin1Char('<'))
        out += QLatin1String("&lt;");
    else if (c == QLatin1Char('>'))
        out += QLatin1String("&gt;");
    else if (c == QLatin1Char('&'))
        out += QLatin1String("&amp;");
    else
        out += c;
}

// What the text bounds make of one character to be shown: kept, dropped,
// white space (which Qt shows as one space for a run) or a line break.
enum class Shown { Kept, Dropped, Space, LineBreak };

bool isBidiOpening(char32_t c)
{
    return (c >= 0x202A && c <= 0x202E && c != 0x202C) || (c >= 0x2066 && c <= 0x2068);
}

bool isBidiClosing(char32_t c)
{
    return c == 0x202C || c == 0x2069;
}

// Marks, and the joiners, that Qt shapes into the cluster of the character
// before them.
bool extendsCluster(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining
           || category == QChar::Mark_Enclosing || c == 0x200C || c == 0x200D;
}

// The bounds on the characters of one text, in the order they are shown:
// a character carries at most kMaxMarksPerBase marks, bidi embeddings,
// overrides and isolates are kept up to kMaxBidiDepth inside each other
// and kMaxBidiControls in all (each closing one only where it closes a
// kept one), and what Qt takes for structure of its own (an object, the
// frame marks among the noncharacters) or cannot show (a lone surrogate)
// is dropped. Qt starts a paragraph at U+2029 and shows U+2028 in markup
// as a space.
class TextBounds {
public:
    Shown take(char32_t c)
    {
        if (c == 0xFFFC || QChar::isNonCharacter(c) || QChar::isSurrogate(c))
            return Shown::Dropped;
        if (isBidiOpening(c)) {
            if (m_bidiDepth == kMaxBidiDepth || m_bidiControls == kMaxBidiControls)
                return Shown::Dropped;
            ++m_bidiDepth;
            ++m_bidiControls;
            return Shown::Kept;
        }
        if (isBidiClosing(c)) {
            if (m_bidiDepth == 0)
                return Shown::Dropped;
            --m_bidiDepth;
            return Shown::Kept;
        }
        if (extendsCluster(c)) {
            if (m_marks == kMaxMarksPerBase)
                return Shown::Dropped;
            ++m_marks;
            return Shown::Kept;
        }
        m_marks = 0;
        if (c == QChar::ParagraphSeparator)
            return Shown::LineBreak;
        // Qt keeps a no-break space and folds every other space.
        if (c != QChar::Nbsp && QChar::isSpace(c))
            return Shown::Space;
        return Shown::Kept;
    }

private:
    int m_marks = 0;
    int m_bidiDepth = 0;
    int m_bidiControls = 0;
};

// Calls `each` with each character of `text` from `from` to `to`, a
// surrogate pair as one; a lone surrogate is passed on as it is.
template <typename Each>
void forEachCharacter(const QString& text, int from, int to, Each each)
{
    for (int at = from; at < to; ++at) {
        const QChar c = text[at];
        if (c.isHighSurrogate() && at + 1 < to && text[at + 1].isLowSurrogate()) {
            each(QChar::surrogateToUcs4(c, text[at + 1]));
            ++at;
        } else {
            each(char32_t(c.unicode()));
        }
    }
}

void appendCharacter(QString& out, char32_t c)
{
    if (QChar::requiresSurrogates(c)) {
        out += QChar(QChar::highSurrogate(c));
        out += QChar(QChar::lowSurrogate(c));
    } else {
        out += QChar(char16_t(c));
    }
}

// Reads the markup and writes what is kept of it, every element closed in
// the order opened, at most kMaxShownChars characters shown.
class Rebuild {
public:
    explicit Rebuild(const QString& markup) : m_markup(markup), m_reader(markup) {}

    // The rebuild, or nothing when it would pass kMaxRebuiltChars or
    // kMaxElements.
    std::optional<QString> run()
    {
        m_out = QStringLiteral("<qt>");
        while (!m_reader.atEnd() && !m_cut) {
            const Token token = m_reader.next();
            if (token.kind == Token::Text)
                writeText(token.from, token.to);
            else if (token.kind == Token::Open)
                open(token);
            else if (token.kind == Token::Close)
                close(token.name);
            if (m_out.size() > kMaxRebuiltChars || m_elements > kMaxElements)
                return std::nullopt;
        }
        closeTo(0);
        m_out += QLatin1String("</qt>");
        if (m_out.size() > kMaxRebuiltChars)
            return std::nullopt;
        return m_out;
    }

private:
    // What is due between the text written and the next: nothing, a space,
    // the parting of a row's cells, or a line break. Written only before
    // more text, and never at the start of a line.
    enum class Gap { None, Space, Cell, Line };

    void writeText(int from, int to)
    {
        for (int at = from; at < to && !m_cut; ++at) {
            const QChar c = m_markup[at];
            int length = 0;
            if (c != QLatin1Char('&')) {
                const bool pair = c.isHighSurrogate() && at + 1 < to && m_markup[at + 1].isLowSurrogate();
                writeCharacter(pair ? QChar::surrogateToUcs4(c, m_markup[at + 1]) : char32_t(c.unicode()));
                at += pair ? 1 : 0;
            } else if (const std::optional<QString> decoded = entityAt(m_markup, at + 1, to, &length)) {
                forEachCharacter(*decoded, 0, decoded->size(),
                                 [&](char32_t d) { writeCharacter(d); });
                at += length;
            } else if (length > 0 && isOtherNamedEntity(m_markup, at + 1, length)) {
                // A letter for Qt, or shown as it is written: counted so.
                m_bounds.take(U'a');
                if (writeGap() && spend(length + 1)) {
                    m_out.append(m_markup.constData() + at, length + 1);
                    m_atLineStart = false;
                }
                at += length;
            } else {
                writeCharacter(U'&');
            }
        }
    }

    void writeCharacter(char32_t c)
    {
        if (m_pre > 0 && c == U'\n') {
            // Qt reads past the line break that follows <pre>.
            if (!m_preStarting)
                ++m_preBreaks;
            m_preStarting = false;
            return;
        }
        m_preStarting = false;
        switch (m_bounds.take(c)) {
        case Shown::Dropped:
            return;
        case Shown::Space:
            due(Gap::Space);
            return;
        case Shown::LineBreak:
            lineBreak();
            return;
        case Shown::Kept:
            break;
        }
        if (!writeGap() || !spend(1))
            return;
        if (c == U'<' || c == U'>' || c == U'&')
            appendEscaped(m_out, QChar(char16_t(c)));
        else
            appendCharacter(m_out, c);
        m_atLineStart = false;
    }

    // Counts `shown` characters against the budget; past it, writes "…"
    // and ends the rebuild.
    bool spend(int shown)
    {
        if (m_shown + shown > kMaxShownChars) {
            m_out += QChar(0x2026);
            m_cut = true;
            return false;
        }
        m_shown += shown;
        return true;
    }

    void due(Gap gap) { m_gap = std::max(m_gap, gap); }

    // Writes what is due before more text: the gap, then the line breaks
    // of a <pre> that are waiting. A gap that the budget has no room for
    // is left out; false once the budget is spent.
    bool writeGap()
    {
        const int preBreaks = std::exchange(m_preBreaks, 0);
        // Spaces around a <pre>'s line break do not show.
        Gap gap = std::exchange(m_gap, Gap::None);
        if (preBreaks > 0 && gap == Gap::Space)
            gap = Gap::None;
        if (!m_atLineStart && gap != Gap::None) {
            const QString written = gap == Gap::Line ? QString()
                                    : gap == Gap::Cell ? QStringLiteral(" | ")
                                                       : QStringLiteral(" ");
            const int shown = gap == Gap::Line ? 1 : written.size();
            if (m_shown + shown <= kMaxShownChars) {
                if (gap == Gap::Line) {
                    writeBreak();
                } else {
                    m_out += written;
                    m_shown += shown;
                }
            }
        }
        for (int breaks = preBreaks; breaks > 0; --breaks)
            writeBreak();
        return !m_cut;
    }

    // A line break of the text: what was due before it is the line break.
    void lineBreak()
    {
        m_gap = Gap::None;
        m_preBreaks = 0;
        writeBreak();
    }

    // A line break: an element, and a character shown while the budget
    // has room for it.
    void writeBreak()
    {
        if (m_shown == kMaxShownChars)
            return;
        m_out += QLatin1String("<br>");
        ++m_shown;
        ++m_elements;
        startLine();
    }

    // At a line's start: what was due before is not.
    void startLine()
    {
        m_atLineStart = true;
        m_gap = Gap::None;
        m_preBreaks = 0;
    }

    void open(const Token& token)
    {
        if (hidesContent(token.name)) {
            if (!token.selfClosed)
                m_reader.skipPastClosing(token.name);
            return;
        }
        const KeptElement* element = kept(token.name);
        const bool link = token.name == QLatin1String("a");
        if (!element || (link && token.attribute("href").isEmpty())) {
            openDropped(token);
            return;
        }
        if (element->kind == Kind::Break) {
            lineBreak();
            return;
        }
        if (token.selfClosed)
            return;
        // A paragraph or list item ends the one it would sit in.
        if (token.name == QLatin1String("p") || element->kind == Kind::Item) {
            std::size_t block = m_open.size();
            while (block > 0 && m_open[block - 1]->kind == Kind::Inline)
                --block;
            if (block > 0 && m_open[block - 1] == element)
                closeTo(block - 1);
        }
        if (element->kind == Kind::Item && (m_open.empty() || m_open.back()->kind != Kind::List))
            return;
        if (element->kind == Kind::List && m_lists == kMaxListNesting)
            return;
        if (static_cast<int>(m_open.size()) == kMaxNesting)
            return;
        if (element->kind == Kind::Inline) {
            if (!writeGap())
                return;
        } else {
            startLine();
        }
        m_out += QLatin1Char('<') + QLatin1String(element->written());
        if (token.name == QLatin1String("font")) {
            writeAttribute("color", color(token.attribute("color").trimmed().toLower(), false));
            writeAttribute("size", fontLevel(token.attribute("size").trimmed()));
        }
        if (element->kind == Kind::Block && token.name != QLatin1String("center"))
            writeAttribute("align", alignment(token.attribute("align").trimmed().toLower()));
        writeAttribute("style", keptStyle(token.attribute("style"), link));
        m_out += QLatin1Char('>');
        m_open.push_back(element);
        m_lists += element->kind == Kind::List ? 1 : 0;
        ++m_elements;
    }

    // A dropped element keeps the parting Qt shows for it.
    void openDropped(const Token& token)
    {
        if (isCell(token.name)) {
            due(m_cellsInRow++ > 0 ? Gap::Cell : Gap::Space);
        } else if (isDroppedBlock(token.name)) {
            due(Gap::Line);
            m_cellsInRow = 0;
            if (token.name == QLatin1String("pre") && !token.selfClosed) {
                ++m_pre;
                m_preStarting = true;
            }
        } else if (partsLines(token.name)) {
            due(Gap::Space);
        }
    }

    void writeAttribute(const char* name, const QString& value)
    {
        if (!value.isEmpty())
            m_out += QLatin1Char(' ') + QLatin1String(name) + QLatin1String("=\"") + value + QLatin1Char('"');
    }

    void close(const QString& name)
    {
        for (std::size_t at = m_open.size(); at > 0; --at) {
            if (name == QLatin1String(m_open[at - 1]->name)) {
                closeTo(at - 1);
                return;
            }
        }
        if (isDroppedBlock(name)) {
            if (name == QLatin1String("pre") && m_pre > 0) {
                // Qt drops the line break before </pre>; the block's end
                // is one.
                --m_pre;
                m_preBreaks = 0;
            }
            due(Gap::Line);
            m_cellsInRow = 0;
        } else if (isCell(name) || partsLines(name)) {
            due(Gap::Space);
        }
    }

    // Closes the open elements down to `depth` of them.
    void closeTo(std::size_t depth)
    {
        while (m_open.size() > depth) {
            const KeptElement* element = m_open.back();
            m_out += QLatin1String("</") + QLatin1String(element->written()) + QLatin1Char('>');
            m_lists -= element->kind == Kind::List ? 1 : 0;
            m_open.pop_back();
            if (element->kind != Kind::Inline)
                startLine();
        }
    }

    const QString& m_markup;
    TagReader m_reader;
    QString m_out;
    std::vector<const KeptElement*> m_open;
    int m_lists = 0;
    int m_elements = 0;
    TextBounds m_bounds;
    int m_shown = 0;
    bool m_cut = false;  // the budget is spent: "…" written, the rest dropped
    Gap m_gap = Gap::None;
    bool m_atLineStart = true;
    int m_cellsInRow = 0;
    int m_pre = 0;              // <pre> elements open
    bool m_preStarting = false;  // just inside a <pre>
    int m_preBreaks = 0;        // a <pre>'s line breaks waiting for its text
};

// The characters of plain text within the text bounds, up to one past
// kMaxPlainTextChars; its spaces and line breaks as they are.
QString boundedPlainText(const QString& text)
{
    QString kept;
    TextBounds bounds;
    for (int at = 0; at < text.size() && kept.size() <= kMaxPlainTextChars; ++at) {
        const QChar c = text[at];
        const bool pair = c.isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate();
        const char32_t character = pair ? QChar::surrogateToUcs4(c, text[at + 1]) : char32_t(c.unicode());
        at += pair ? 1 : 0;
        if (bounds.take(character) != Shown::Dropped)
            appendCharacter(kept, character);
    }
    return kept;
}

// Plain words as markup: escaped, a line break for each, white space left
// to wrap as usual.
QString shownAsWords(const QString& words)
{
    // A line break for each run of them, while the element bound has room
    // (the paragraph is one element), a space past it.
    QString lines;
    int breaks = 0;
    for (const QChar c : words) {
        const bool lineBreak = c == QLatin1Char('\n') || c == QChar::ParagraphSeparator;
        if (!lineBreak)
            lines += c;
        else if (!lines.isEmpty() && !lines.endsWith(QLatin1Char('\n')))
            lines += breaks++ < kMaxElements - 1 ? QLatin1Char('\n') : QLatin1Char(' ');
    }
    while (lines.endsWith(QLatin1Char('\n')))
        lines.chop(1);
    if (lines.isEmpty())
        return QStringLiteral("<qt></qt>");
    // Written as the rebuild writes it, so that it is rebuilt to itself.
    const QString markup = QLatin1String("<qt>") + Qt::convertFromPlainText(lines, Qt::WhiteSpaceNormal) + QLatin1String("</qt>");
    return Rebuild(markup).run().value_or(markup);
}

}  // namespace

QString rebuildMarkup(const QString& text)
{
    if (!Qt::mightBeRichText(text.left(kMaxWordsReadChars))) {
        const QString cut = cutText(boundedPlainText(text), kMaxPlainTextChars);
        return Qt::mightBeRichText(cut) ? shownAsWords(cut) : cut;
    }
    if (text.size() <= kMaxMarkupChars) {
        if (const std::optional<QString> rebuilt = Rebuild(text).run())
            return *rebuilt;
    }
    return shownAsWords(plainTextOfMarkup(text));
}

QString plainTextOfMarkup(const QString& whole, int maxChars)
{
    const QString markup = whole.left(kMaxWordsReadChars);
    QString plain;
    bool space = false;      // white space is due before the next word
    bool lineBreak = false;  // a line break is due before the next word
    const auto add = [&](const QString& text) {
        if (lineBreak && !plain.isEmpty())
            plain += QLatin1Char('\n');
        else if (space && !plain.isEmpty())
            plain += QLatin1Char(' ');
        space = lineBreak = false;
        plain += text;
    };
    TextBounds bounds;
    const auto addCharacter = [&](char32_t c) {
        // A no-break space is a space among plain words.
        switch (bounds.take(c == QChar::Nbsp ? U' ' : c)) {
        case Shown::Dropped:
            break;
        case Shown::Space:
            space = true;
            break;
        case Shown::LineBreak:
            lineBreak = true;
            break;
        case Shown::Kept: {
            QString one;
            appendCharacter(one, c);
            add(one);
            break;
        }
        }
    };
    TagReader reader(markup);
    while (!reader.atEnd() && plain.size() <= maxChars) {
        const Token token = reader.next();
        if (token.kind == Token::Open && hidesContent(token.name)) {
            if (!token.selfClosed)
                reader.skipPastClosing(token.name);
        } else if (token.kind == Token::Open || token.kind == Token::Close) {
            const KeptElement* element = kept(token.name);
            if (partsLines(token.name) || (element && element->kind != Kind::Inline))
                lineBreak = true;
            else if (isCell(token.name))
                space = true;
        }
        if (token.kind != Token::Text)
            continue;
        for (int at = token.from; at < token.to && plain.size() <= maxChars; ++at) {
            const QChar c = markup[at];
            int length = 0;
            if (c == QLatin1Char('&')) {
                if (const std::optional<QString> decoded = entityAt(markup, at + 1, token.to, &length)) {
                    at += length;
                    forEachCharacter(*decoded, 0, decoded->size(), addCharacter);
                    continue;
                }
            }
            const bool pair = c.isHighSurrogate() && at + 1 < token.to && markup[at + 1].isLowSurrogate();
            addCharacter(pair ? QChar::surrogateToUcs4(c, markup[at + 1]) : char32_t(c.unicode()));
            at += pair ? 1 : 0;
        }
    }
    return cutText(plain, maxChars);
}

QString cutText(const QString& text, int maxChars)
{
    if (text.size() <= maxChars)
        return text;
    int keep = std::max(0, maxChars - 1);
    if (keep > 0 && text[keep - 1].isHighSurrogate())
        --keep;
    return text.left(keep) + QChar(0x2026);
}

}  // namespace app
