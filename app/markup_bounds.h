#pragma once

#include <QString>

// Bounds on the markup a text line lays out. The notice comes over plain
// HTTP, so its markup is whatever anyone on the way sends; Qt's rich text
// has no bounds of its own: its table layout lays a nested table out again
// for each pass over the table around it (16 nested tables take seconds,
// 18 never finish), its layout recurses once per nesting level (4,000
// nested tables overflow the stack), and its parser resolves each
// element's style by walking every element around it.
namespace app {

// Far above any notice or status line (a few sentences with some
// formatting); lays out in milliseconds.
inline constexpr int kMaxMarkupChars = 16 * 1024;
// Elements of any kind inside each other; normal formatting nests a few.
inline constexpr int kMaxElementDepth = 24;
// Tables inside tables: their layout cost doubles with each level, three
// levels lay out at once.
inline constexpr int kMaxTableDepth = 3;
// Lists, quotes and definition lists inside each other: each level moves
// the text 30 to 40 pixels right, eight levels still leave the line room.
inline constexpr int kMaxIndentDepth = 8;
// Qt's parser finds the style of each element by matching every style
// sheet rule against the element and each element around it: a few
// microseconds per element around, times the rules. This bounds the sum,
// over all elements, of their depth times one more than the rules, to
// tens of milliseconds; a notice of two hundred elements a few deep with
// a few rules stays well inside.
inline constexpr int kMaxStyleLookups = 10000;
// Text shown without its formatting: more than the text lines can show.
inline constexpr int kMaxPlainTextChars = 1000;

enum class MarkupCheck {
    Fits,
    TooLong,            // more than kMaxMarkupChars
    TooDeep,            // elements nested deeper than kMaxElementDepth
    TablesTooDeep,      // tables nested deeper than kMaxTableDepth
    IndentTooDeep,      // lists and quotes nested deeper than kMaxIndentDepth
    TooMuchStyle,       // more than kMaxStyleLookups
    Unsure,             // a form Qt's parser reads differently by version
};

// Reads `markup` the way Qt's rich text parser builds its element tree
// (implied tables for stray cells and rows, paragraphs and list items that
// close their like, closing tags that close everything inside), in one pass
// with no recursion, and says whether that tree stays within the bounds
// above. It stops at the first bound passed, so it costs at most
// kMaxElementDepth steps per character. A form whose tree it cannot tell
// for certain (a quoted or escaped tag name, the closing tag of an empty
// element such as </br>) is Unsure: show such markup as plain text.
MarkupCheck checkMarkup(const QString& markup);

// The words of `markup`: tags and comments dropped (with what style sheets,
// scripts and titles hold), entities decoded, white space runs made one
// space, a line break for each line or block break; cut to `maxChars`
// characters. Costs at most the characters it reads.
QString plainTextOfMarkup(const QString& markup, int maxChars = kMaxPlainTextChars);

// `text` cut to at most `maxChars` characters, ending in "…" when cut;
// never splits a surrogate pair.
QString cutText(const QString& text, int maxChars);

}  // namespace app
