#include "app/markup_bounds.h"

#include <QChar>
#include <QLatin1String>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace app {
namespace {

// How Qt's parser shows an element: only block elements take part in where
// a paragraph goes; an element inside a hidden one is hidden too.
enum class Display { Inline, Block, Table, None };

// The elements whose place in the tree Qt's parser decides by rule; every
// other element, known or not, goes inside the element around it.
enum class Kind {
    Other,
    Empty,  // never holds anything: br, hr, img, meta
    Table,
    RowGroup,  // thead, tbody, tfoot
    Caption,
    Row,
    Cell,        // td: a stray one gets a table and a row made for it
    HeaderCell,  // th
    Paragraph,
    ListItem,
    DefinitionList,
    DefinitionItem,  // dd, dt
    Head,
    Body,
    Style,
};

struct Element {
    const char* name;
    Kind kind;
    Display display;
    bool indents;  // moves its content right: lists, quotes, definitions
};

// The elements Qt's rich text knows, with the display its parser gives
// them ("qt" is another name for body).
constexpr Element kElements[] = {
    {"a", Kind::Other, Display::Inline, false},
    {"address", Kind::Other, Display::Inline, false},
    {"b", Kind::Other, Display::Inline, false},
    {"big", Kind::Other, Display::Inline, false},
    {"blockquote", Kind::Other, Display::Block, true},
    {"body", Kind::Body, Display::Block, false},
    {"br", Kind::Empty, Display::Inline, false},
    {"caption", Kind::Caption, Display::Block, false},
    {"center", Kind::Other, Display::Block, false},
    {"cite", Kind::Other, Display::Inline, false},
    {"code", Kind::Other, Display::Inline, false},
    {"dd", Kind::DefinitionItem, Display::Block, true},
    {"dfn", Kind::Other, Display::Inline, false},
    {"div", Kind::Other, Display::Block, false},
    {"dl", Kind::DefinitionList, Display::Block, false},
    {"dt", Kind::DefinitionItem, Display::Block, false},
    {"em", Kind::Other, Display::Inline, false},
    {"font", Kind::Other, Display::Inline, false},
    {"h1", Kind::Other, Display::Block, false},
    {"h2", Kind::Other, Display::Block, false},
    {"h3", Kind::Other, Display::Block, false},
    {"h4", Kind::Other, Display::Block, false},
    {"h5", Kind::Other, Display::Block, false},
    {"h6", Kind::Other, Display::Block, false},
    {"head", Kind::Head, Display::None, false},
    {"hr", Kind::Empty, Display::Block, false},
    {"html", Kind::Other, Display::Inline, false},
    {"i", Kind::Other, Display::Inline, false},
    {"img", Kind::Empty, Display::Inline, false},
    {"kbd", Kind::Other, Display::Inline, false},
    {"li", Kind::ListItem, Display::Block, false},
    {"link", Kind::Other, Display::None, false},
    {"meta", Kind::Empty, Display::None, false},
    {"nobr", Kind::Other, Display::Inline, false},
    {"ol", Kind::Other, Display::Block, true},
    {"p", Kind::Paragraph, Display::Block, false},
    {"pre", Kind::Other, Display::Block, false},
    {"qt", Kind::Body, Display::Block, false},
    {"s", Kind::Other, Display::Inline, false},
    {"samp", Kind::Other, Display::Inline, false},
    {"script", Kind::Other, Display::None, false},
    {"small", Kind::Other, Display::Inline, false},
    {"span", Kind::Other, Display::Inline, false},
    {"strong", Kind::Other, Display::Inline, false},
    {"style", Kind::Style, Display::None, false},
    {"sub", Kind::Other, Display::Inline, false},
    {"sup", Kind::Other, Display::Inline, false},
    {"table", Kind::Table, Display::Table, false},
    {"tbody", Kind::RowGroup, Display::Table, false},
    {"td", Kind::Cell, Display::Block, false},
    {"tfoot", Kind::RowGroup, Display::Table, false},
    {"th", Kind::HeaderCell, Display::Block, false},
    {"thead", Kind::RowGroup, Display::Table, false},
    {"title", Kind::Other, Display::None, false},
    {"tr", Kind::Row, Display::Table, false},
    {"tt", Kind::Other, Display::Inline, false},
    {"u", Kind::Other, Display::Inline, false},
    {"ul", Kind::Other, Display::Block, true},
    {"var", Kind::Other, Display::Inline, false},
};

constexpr Element kUnknownElement{"", Kind::Other, Display::Inline, false};

const Element& element(const QString& name)
{
    for (const Element& known : kElements) {
        if (name == QLatin1String(known.name))
            return known;
    }
    return kUnknownElement;
}

// Where Qt's parser lets an element of `kind` sit: anywhere but for these.
bool allowedIn(Kind kind, Kind parent)
{
    switch (kind) {
    case Kind::DefinitionItem:
        return parent == Kind::DefinitionList;
    case Kind::Row:
        return parent == Kind::Table || parent == Kind::RowGroup;
    case Kind::Cell:
    case Kind::HeaderCell:
        return parent == Kind::Row;
    case Kind::RowGroup:
    case Kind::Caption:
        return parent == Kind::Table;
    case Kind::Body:
        return parent != Kind::Head;
    default:
        return true;
    }
}

// The open elements of Qt's tree from the root out, as its parser builds
// them tag by tag: a new element goes inside the innermost open one, or
// further out where Qt's rules say so; a closing tag closes the innermost
// open element of its name with everything inside it.
class TreeModel {
public:
    TreeModel() { m_open.push_back(Open{QString(), Kind::Other, Display::Inline, 0, 0, 0}); }

    // How many times Qt looks up the style of an element around another,
    // at least: once for each element around each tag.
    long long styleLookups() const { return m_styleLookups; }

    MarkupCheck open(const QString& tag, bool closed)
    {
        // A nameless tag never holds anything and moves nothing.
        if (tag.isEmpty()) {
            m_styleLookups += static_cast<long long>(m_open.size());
            return MarkupCheck::Fits;
        }
        const Element& what = element(tag);
        const std::size_t innermost = m_open.size() - 1;
        std::size_t parent = innermost;

        // A cell outside any row, a row outside any table: Qt makes the
        // table (and row) they lack, so such tags nest tables too.
        if (what.kind == Kind::Cell && m_open[parent].rows == 0) {
            if (const MarkupCheck check = push(QStringLiteral("table"), Kind::Table, Display::Inline, false);
                check != MarkupCheck::Fits)
                return check;
            if (const MarkupCheck check = push(QStringLiteral("tr"), Kind::Row, Display::Inline, false);
                check != MarkupCheck::Fits)
                return check;
            parent = m_open.size() - 1;
        } else if (what.kind == Kind::Row && m_open[parent].tables == 0) {
            if (const MarkupCheck check = push(QStringLiteral("table"), Kind::Table, Display::Inline, false);
                check != MarkupCheck::Fits)
                return check;
            parent = m_open.size() - 1;
        }

        // A paragraph inside a paragraph (with only inline elements between)
        // follows it instead.
        if (what.kind == Kind::Paragraph) {
            std::size_t block = parent;
            while (block > 0 && m_open[block].display != Display::Block)
                --block;
            parent = block > 0 && m_open[block].kind == Kind::Paragraph ? block : innermost;
        }
        if ((what.kind == Kind::Paragraph || what.kind == Kind::ListItem) && m_open[parent].kind == what.kind)
            --parent;
        while (parent > 0 && !allowedIn(what.kind, m_open[parent].kind))
            --parent;

        m_open.resize(parent + 1);
        m_styleLookups += static_cast<long long>(m_open.size());
        if (what.kind == Kind::Empty || closed)
            return MarkupCheck::Fits;
        const Display display = m_open.back().display == Display::None ? Display::None : what.display;
        return push(tag, what.kind, display, what.indents);
    }

    void close(const QString& tag)
    {
        for (std::size_t at = m_open.size() - 1; at > 0; --at) {
            if (m_open[at].tag == tag) {
                m_open.resize(at);
                return;
            }
        }
    }

private:
    struct Open {
        QString tag;
        Kind kind;
        Display display;
        // Counted from the root to this element, this one included.
        int tables;
        int rows;
        int indents;
    };

    MarkupCheck push(const QString& tag, Kind kind, Display display, bool indents)
    {
        const Open& parent = m_open.back();
        const Open added{tag, kind, display, parent.tables + (kind == Kind::Table ? 1 : 0),
                         parent.rows + (kind == Kind::Row ? 1 : 0), parent.indents + (indents ? 1 : 0)};
        if (static_cast<int>(m_open.size()) > kMaxElementDepth)
            return MarkupCheck::TooDeep;
        if (added.tables > kMaxTableDepth)
            return MarkupCheck::TablesTooDeep;
        if (added.indents > kMaxIndentDepth)
            return MarkupCheck::IndentTooDeep;
        m_open.push_back(added);
        return MarkupCheck::Fits;
    }

    std::vector<Open> m_open;  // [0] is the root
    long long m_styleLookups = 0;
};

struct Tag {
    enum Form { Open, Close, Declaration };
    Form form = Declaration;
    QString name;  // lower case
    bool closed = false;  // <name ... />
};

// Reads tags the way Qt's parser does: where each tag ends, its name, and
// whether it closes itself. Where Qt's versions read a form differently,
// the read fails instead.
class TagReader {
public:
    explicit TagReader(const QString& text) : m_text(text), m_size(text.size()) {}

    int position() const { return m_pos; }
    void moveTo(int position) { m_pos = std::min(position, m_size); }

    // Reads the tag after a '<' (the position is just past it).
    std::optional<Tag> read()
    {
        Tag tag;
        eatSpace();
        if (at('!')) {
            ++m_pos;
            if (at('-')) {
                // Qt takes "<!-" followed by anything as a comment's start.
                if (m_pos + 1 >= m_size || m_text[m_pos + 1] != QLatin1Char('-'))
                    return std::nullopt;
                const int end = m_text.indexOf(QLatin1String("-->"), m_pos + 2);
                m_pos = end < 0 ? m_size : end + 3;
            } else {
                skipPast('>');
            }
            return tag;
        }
        if (at('/')) {
            ++m_pos;
            const std::optional<Word> name = word();
            if (!name || name->quoted || name->entity)
                return std::nullopt;
            skipPast('>');
            tag.form = Tag::Close;
            tag.name = name->text.toLower().trimmed();
            return tag;
        }
        const std::optional<Word> name = word();
        if (!name || name->quoted || name->entity)
            return std::nullopt;
        tag.form = Tag::Open;
        tag.name = name->text.toLower();
        if (m_pos < m_size && m_text[m_pos].isSpace() && !attributes())
            return std::nullopt;
        while (m_pos < m_size && m_text[m_pos] != QLatin1Char('>')) {
            if (m_text[m_pos] == QLatin1Char('/'))
                tag.closed = true;
            ++m_pos;
        }
        moveTo(m_pos + 1);
        return tag;
    }

    // Past the next '>', or to the end.
    void skipPast(char c)
    {
        while (m_pos < m_size) {
            if (m_text[m_pos++] == QLatin1Char(c))
                return;
        }
    }

private:
    struct Word {
        QString text;
        bool quoted = false;
        bool entity = false;
    };

    bool at(char c) const { return m_pos < m_size && m_text[m_pos] == QLatin1Char(c); }

    void eatSpace()
    {
        while (m_pos < m_size && m_text[m_pos].isSpace() && m_text[m_pos] != QChar::ParagraphSeparator)
            ++m_pos;
    }

    std::optional<Word> word()
    {
        Word read;
        if (at('"') || at('\'')) {
            const QChar quote = m_text[m_pos++];
            read.quoted = true;
            while (m_pos < m_size) {
                const QChar c = m_text[m_pos++];
                if (c == quote) {
                    // Newer Qt reads \' as a quote inside the word.
                    if (quote == QLatin1Char('\'') && m_text[m_pos - 2] == QLatin1Char('\\'))
                        return std::nullopt;
                    break;
                }
                read.text += c;
            }
            return read;
        }
        while (m_pos < m_size) {
            const QChar c = m_text[m_pos++];
            // Where "/>" ends the text, older Qt reads the '/' into the word
            // and the tag as not closing itself: an element with nothing
            // after it, which nests nothing.
            if (c == QLatin1Char('/') && m_pos < m_size && m_text[m_pos] == QLatin1Char('>')) {
                --m_pos;
                break;
            }
            if (c == QLatin1Char('>') || c == QLatin1Char('<') || c == QLatin1Char('=') || c.isSpace()) {
                --m_pos;
                break;
            }
            read.entity = read.entity || c == QLatin1Char('&');
            read.text += c;
        }
        return read;
    }

    bool attributes()
    {
        while (m_pos < m_size) {
            eatSpace();
            if (at('>') || at('/'))
                break;
            const std::optional<Word> key = word();
            if (!key)
                return false;
            if (key->text.isEmpty())
                break;
            eatSpace();
            if (at('=')) {
                ++m_pos;
                eatSpace();
                if (!word())
                    return false;
            }
        }
        return true;
    }

    const QString& m_text;
    const int m_size;
    int m_pos = 0;
};

bool isEmptyElementName(const QString& name)
{
    return element(name).kind == Kind::Empty;
}

// The character an entity after '&' stands for, as Qt's parser reads the
// common ones; `length` is set to the characters it takes after the '&'.
std::optional<QString> entityAt(const QString& text, int from, int* length)
{
    // Qt reads at most this many characters up to the ';'.
    constexpr int kMaxEntityChars = 9;
    const int semicolon = text.indexOf(QLatin1Char(';'), from);
    if (semicolon < 0 || semicolon - from > kMaxEntityChars || semicolon == from)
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
        {"amp", u'&'},     {"lt", u'<'},      {"gt", u'>'},      {"quot", u'"'},    {"apos", u'\''},
        {"nbsp", u' '},    {"copy", u'\u00a9'}, {"reg", u'\u00ae'}, {"hellip", u'\u2026'},
        {"ndash", u'\u2013'}, {"mdash", u'\u2014'}, {"laquo", u'\u00ab'}, {"raquo", u'\u00bb'},
        {"lsquo", u'\u2018'}, {"rsquo", u'\u2019'}, {"ldquo", u'\u201c'}, {"rdquo", u'\u201d'},
        {"bull", u'\u2022'}, {"middot", u'\u00b7'}, {"euro", u'\u20ac'}, {"deg", u'\u00b0'},
        {"times", u'\u00d7'},
    };
    for (const Named& named : kNamed) {
        if (name == QLatin1String(named.name))
            return QString(QChar(named.code));
    }
    return std::nullopt;
}

// Elements whose start or end starts a new line in the plain text.
bool breaksLine(const QString& name)
{
    static const char* const kBreaking[] = {"br", "p", "div", "li", "tr", "table", "ul", "ol", "dl", "dt",
                                            "dd", "blockquote", "pre", "hr", "h1", "h2", "h3", "h4",
                                            "h5", "h6", "center", "caption", "qt", "body"};
    return std::any_of(std::begin(kBreaking), std::end(kBreaking),
                       [&](const char* breaking) { return name == QLatin1String(breaking); });
}

// Elements whose content is no words for the reader.
bool hidesContent(const QString& name)
{
    return name == QLatin1String("style") || name == QLatin1String("script") || name == QLatin1String("title");
}

}  // namespace

MarkupCheck checkMarkup(const QString& markup)
{
    if (markup.size() > kMaxMarkupChars)
        return MarkupCheck::TooLong;
    TagReader reader(markup);
    TreeModel tree;
    // Qt reads as a style sheet the text right after <style>, up to the
    // next tag (comments aside). Each rule holds a '{', which the text may
    // also spell as an entity.
    bool inStyleSheet = false;
    long long styleRules = 0;
    while (reader.position() < markup.size()) {
        const int textStart = reader.position();
        const int tagStart = markup.indexOf(QLatin1Char('<'), textStart);
        const int textEnd = tagStart < 0 ? markup.size() : tagStart;
        if (inStyleSheet) {
            for (int at = textStart; at < textEnd; ++at)
                styleRules += markup[at] == QLatin1Char('{') || markup[at] == QLatin1Char('&') ? 1 : 0;
        }
        if (tagStart < 0)
            break;
        reader.moveTo(tagStart + 1);
        const std::optional<Tag> tag = reader.read();
        if (!tag)
            return MarkupCheck::Unsure;
        if (tag->form == Tag::Open) {
            if (const MarkupCheck check = tree.open(tag->name, tag->closed); check != MarkupCheck::Fits)
                return check;
            inStyleSheet = !tag->closed && element(tag->name).kind == Kind::Style;
        } else if (tag->form == Tag::Close) {
            // Qt lets </br> reopen what was open around the last <br>.
            if (isEmptyElementName(tag->name))
                return MarkupCheck::Unsure;
            tree.close(tag->name);
            inStyleSheet = false;
        }
    }
    if (tree.styleLookups() * (styleRules + 1) > kMaxStyleLookups)
        return MarkupCheck::TooMuchStyle;
    return MarkupCheck::Fits;
}

QString plainTextOfMarkup(const QString& markup, int maxChars)
{
    QString plain;
    bool space = false;      // white space is due before the next word
    bool lineBreak = false;  // a line break is due before the next word
    QString hiddenUntil;     // the closing tag that ends hidden content
    TagReader reader(markup);
    const auto add = [&](const QString& text) {
        if (lineBreak && !plain.isEmpty())
            plain += QLatin1Char('\n');
        else if (space && !plain.isEmpty())
            plain += QLatin1Char(' ');
        space = lineBreak = false;
        plain += text;
    };
    int at = 0;
    while (at < markup.size() && plain.size() <= maxChars) {
        const QChar c = markup[at];
        if (c == QLatin1Char('<')) {
            reader.moveTo(at + 1);
            const std::optional<Tag> tag = reader.read();
            if (!tag) {
                reader.moveTo(at + 1);
                reader.skipPast('>');
            }
            at = reader.position();
            if (!tag || tag->form == Tag::Declaration)
                continue;
            if (!hiddenUntil.isEmpty()) {
                if (tag->form == Tag::Close && tag->name == hiddenUntil)
                    hiddenUntil.clear();
                continue;
            }
            if (tag->form == Tag::Open && !tag->closed && hidesContent(tag->name))
                hiddenUntil = tag->name;
            else if (breaksLine(tag->name))
                lineBreak = true;
            else if (tag->name == QLatin1String("td") || tag->name == QLatin1String("th"))
                space = true;
            continue;
        }
        ++at;
        if (!hiddenUntil.isEmpty())
            continue;
        if (c == QLatin1Char('&')) {
            int length = 0;
            if (const std::optional<QString> decoded = entityAt(markup, at, &length)) {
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
