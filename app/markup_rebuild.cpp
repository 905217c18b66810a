#include "app/markup_rebuild.h"

#include <QChar>
#include <QLatin1String>
#include <QStringList>
#include <QTextDocument>

#include <algorithm>
#include <optional>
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
};

constexpr KeptElement kKept[] = {
    {"b", Kind::Inline},     {"big", Kind::Inline},  {"code", Kind::Inline}, {"em", Kind::Inline},
    {"font", Kind::Inline},  {"i", Kind::Inline},    {"s", Kind::Inline},    {"small", Kind::Inline},
    {"span", Kind::Inline},  {"strong", Kind::Inline}, {"sub", Kind::Inline}, {"sup", Kind::Inline},
    {"u", Kind::Inline},     {"br", Kind::Break},    {"center", Kind::Block}, {"div", Kind::Block},
    {"h1", Kind::Block},     {"h2", Kind::Block},    {"h3", Kind::Block},    {"h4", Kind::Block},
    {"h5", Kind::Block},     {"h6", Kind::Block},    {"p", Kind::Block},     {"ol", Kind::List},
    {"ul", Kind::List},      {"li", Kind::Item},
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
// like. Markup leaves a space for them, plain words a space for a cell and
// a line break for the others.
bool isCell(const QString& name)
{
    return isOneOf(name, {"td", "th"});
}

bool partsLines(const QString& name)
{
    return isOneOf(name, {"tr", "table", "caption", "dl", "dt", "dd", "blockquote", "pre", "hr", "address"});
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
QString color(const QString& value)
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

QString fontSize(const QString& value)
{
    const bool points = value.endsWith(QLatin1String("pt"));
    if (!points && !value.endsWith(QLatin1String("px")))
        return {};
    const QString number = value.left(value.size() - 2);
    if (number.isEmpty() || number.size() > 8
        || !std::all_of(number.begin(), number.end(), [](QChar c) { return c.isDigit() || c == QLatin1Char('.'); }))
        return {};
    bool ok = false;
    const double size = number.toDouble(&ok);
    if (!ok)
        return {};
    const double bounded = std::clamp(size, 1.0, double(points ? kMaxFontPoints : kMaxFontPixels));
    return QString::number(bounded) + (points ? QLatin1String("pt") : QLatin1String("px"));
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
// value of the right form.
QString keptStyle(const QString& style)
{
    struct Property {
        const char* name;
        QString (*form)(const QString&);
    };
    static const Property kProperties[] = {
        {"color", color},
        {"background-color", color},
        {"font-weight", fontWeight},
        {"font-style", [](const QString& value) { return oneOf(value, {"normal", "italic", "oblique"}); }},
        {"text-decoration", textDecoration},
        {"font-size", fontSize},
        {"text-align", alignment},
    };
    constexpr int kCount = sizeof kProperties / sizeof kProperties[0];
    QString values[kCount];
    for (const QString& declaration : style.split(QLatin1Char(';'))) {
        const int colon = declaration.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        const QString name = declaration.left(colon).trimmed().toLower();
        for (int i = 0; i < kCount; ++i) {
            if (name == QLatin1String(kProperties[i].name)) {
                const QString value = kProperties[i].form(declaration.mid(colon + 1).trimmed().toLower());
                if (!value.isEmpty())
                    values[i] = value;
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

// Reads the markup and writes what is kept of it, every element closed in
// the order opened.
class Rebuild {
public:
    explicit Rebuild(const QString& markup) : m_markup(markup), m_reader(markup) {}

    // The rebuild, or nothing when it would pass kMaxRebuiltChars or
    // kMaxElements.
    std::optional<QString> run()
    {
        m_out = QStringLiteral("<qt>");
        while (!m_reader.atEnd()) {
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
    void writeText(int from, int to)
    {
        for (int at = from; at < to; ++at) {
            const QChar c = m_markup[at];
            int length = 0;
            if (c != QLatin1Char('&')) {
                appendEscaped(m_out, c);
            } else if (const std::optional<QString> decoded = entityAt(m_markup, at + 1, to, &length)) {
                for (const QChar d : *decoded)
                    appendEscaped(m_out, d);
                at += length;
            } else if (length > 0 && isOtherNamedEntity(m_markup, at + 1, length)) {
                m_out.append(m_markup.constData() + at, length + 1);
                at += length;
            } else {
                m_out += QLatin1String("&amp;");
            }
        }
    }

    void open(const Token& token)
    {
        if (hidesContent(token.name)) {
            if (!token.selfClosed)
                m_reader.skipPastClosing(token.name);
            return;
        }
        const KeptElement* element = kept(token.name);
        if (!element) {
            if (isCell(token.name) || partsLines(token.name))
                m_out += QLatin1Char(' ');
            return;
        }
        if (element->kind == Kind::Break) {
            m_out += QLatin1String("<br>");
            ++m_elements;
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
        m_out += QLatin1Char('<') + token.name;
        if (token.name == QLatin1String("font")) {
            writeAttribute("color", color(token.attribute("color").trimmed().toLower()));
            writeAttribute("size", fontLevel(token.attribute("size").trimmed()));
        }
        if (element->kind == Kind::Block && token.name != QLatin1String("center"))
            writeAttribute("align", alignment(token.attribute("align").trimmed().toLower()));
        writeAttribute("style", keptStyle(token.attribute("style")));
        m_out += QLatin1Char('>');
        m_open.push_back(element);
        m_lists += element->kind == Kind::List ? 1 : 0;
        ++m_elements;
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
        if (isCell(name) || partsLines(name))
            m_out += QLatin1Char(' ');
    }

    // Closes the open elements down to `depth` of them.
    void closeTo(std::size_t depth)
    {
        while (m_open.size() > depth) {
            m_out += QLatin1String("</") + QLatin1String(m_open.back()->name) + QLatin1Char('>');
            m_lists -= m_open.back()->kind == Kind::List ? 1 : 0;
            m_open.pop_back();
        }
    }

    const QString& m_markup;
    TagReader m_reader;
    QString m_out;
    std::vector<const KeptElement*> m_open;
    int m_lists = 0;
    int m_elements = 0;
};

// Plain words as markup: escaped, a line break for each, white space left
// to wrap as usual.
QString shownAsWords(QString words)
{
    while (words.endsWith(QLatin1Char('\n')))
        words.chop(1);
    if (words.isEmpty())
        return QStringLiteral("<qt></qt>");
    return QLatin1String("<qt>") + Qt::convertFromPlainText(words, Qt::WhiteSpaceNormal) + QLatin1String("</qt>");
}

}  // namespace

QString rebuildMarkup(const QString& text)
{
    if (!Qt::mightBeRichText(text.left(kMaxWordsReadChars))) {
        const QString cut = cutText(text, kMaxPlainTextChars);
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
                    if (decoded->at(0).isSpace())
                        space = true;
                    else
                        add(*decoded);
                    continue;
                }
            }
            if (c.isSpace())
                space = true;
            else
                add(QString(c));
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
