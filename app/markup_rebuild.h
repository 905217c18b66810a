#pragma once

#include <QString>

// The one place that decides what markup Qt's rich text is given. The
// notice comes over plain HTTP, so its markup is whatever anyone on the way
// sends, and Qt's rich text has costs of its own that no check of the
// markup can model: resources it loads on the GUI thread (images, style
// sheets, background images), style sheets it reads again at every stray
// closing tag, spanned table cells it makes one by one, nested tables it
// lays out again for each level. So the markup is not judged but rebuilt:
// read here, kept only as far as the allowlist below goes, and written out
// anew, so that Qt only ever reads a small grammar whose cost is known.
//
// Kept, with their text:
// - inline formatting: b strong i em u s small big sub sup font span code;
// - a link with an address, as a span with the look Qt gives a link
//   (the palette's link colour, underlined) and no address;
// - br, and the blocks p div center h1-h6;
// - lists ul ol li, lists inside each other at most kMaxListNesting deep.
// Attributes kept: color and size on font (size 1 to 7, a relative size
// made absolute), align on p, div and h1-h6, and a style reduced to color
// and background-color (#rgb, #rrggbb, rgb() or a name), font-weight,
// font-style, text-decoration, font-size (in pt or px, at most
// kMaxFontPoints or kMaxFontPixels, or a CSS size name), text-align and
// the margins (in px, at most kMaxMarginPixels), each value checked for its
// form, "!important" read past. Every other element is dropped as a tag
// with its text kept: where Qt starts a line (hr, pre and its line breaks,
// blockquote, a table's rows, dl dt dd, caption) a line break is written,
// a row's cells are parted by " | ", and an address leaves a space; what
// style, script, title and head hold is dropped whole. So no style sheet,
// no image and no address reaches Qt.
//
// The text itself is bounded too, as Qt's shaping and layout pay more
// than linearly for some of it: at most kMaxShownChars characters are
// shown, a character carries at most kMaxMarksPerBase marks, bidi controls
// are bounded by kMaxBidiDepth and kMaxBidiControls, U+2029 is a line
// break (against kMaxElements) and U+2028 a space, and noncharacters,
// U+FFFC and lone surrogates are dropped. White space runs are written
// as one space.
namespace app {

// Markup read: far above any notice or status line (a few sentences with
// some formatting). Longer markup is shown as its words.
inline constexpr int kMaxMarkupChars = 16 * 1024;
// Markup written: no more than is read, so that what the line is given
// reads again as the same markup. A rebuild that would be longer (many
// elements, each with a long style) is shown as its words.
inline constexpr int kMaxRebuiltChars = kMaxMarkupChars;
// Elements written, line breaks included: a notice of one to three lines
// has a few dozen. Qt shows 400 in 25 to 50 ms (bench/markup_bench.cpp);
// more are shown as words.
inline constexpr int kMaxElements = 400;
// Elements open inside each other: a list three deep with its items, and
// a block and some formatting inside; a deeper one is dropped as a tag.
inline constexpr int kMaxNesting = 10;
// Lists inside lists: each level moves the text right; the line is narrow.
inline constexpr int kMaxListNesting = 3;
// The largest text shown: twice the height of the lines' own text, which
// still fits the line's height and leaves every word readable.
inline constexpr int kMaxFontPoints = 24;
inline constexpr int kMaxFontPixels = 32;
// Text shown without its formatting: more than the text lines can show.
inline constexpr int kMaxPlainTextChars = 1000;
// Characters shown of rebuilt markup, as for plain text: the lines show
// three lines of about 100. A line break counts as one, a run of white
// space as one, an entity left to Qt as the characters it is written
// with. Past the budget the rest is dropped, ending in "…".
inline constexpr int kMaxShownChars = kMaxPlainTextChars;
// Marks (and joiners) kept on one character; the rest are dropped. Qt's
// shaping costs more than linearly in the length of a cluster; Vietnamese
// needs two marks, and Hebrew, Arabic and Thai with all their points three
// or four.
inline constexpr int kMaxMarksPerBase = 4;
// Bidi embeddings, overrides and isolates kept: inside each other, and in
// all. Each costs Qt's bidi pass a level; real text has one or two.
inline constexpr int kMaxBidiDepth = 4;
inline constexpr int kMaxBidiControls = 16;
// Margins kept on blocks: up to Qt's own margin of a paragraph.
inline constexpr int kMaxMarginPixels = 12;
// Markup read for its words, and text looked at to tell markup from plain
// text: far more than the words shown need. The rest is not read, so that
// a reply of megabytes costs the window no more than this.
inline constexpr int kMaxWordsReadChars = 4 * kMaxMarkupChars;

// What a text line with Qt::AutoText is given to show `text` from outside
// (the notice, the status line). Text that Qt::mightBeRichText() takes for
// plain text (by its first kMaxWordsReadChars characters) comes back
// within the text bounds (its spaces and lines as they are), cut to
// kMaxPlainTextChars. Markup comes back rebuilt as above, inside
// <qt>...</qt>, every element closed in order and every text escaped;
// markup past kMaxMarkupChars, or whose rebuild would pass
// kMaxRebuiltChars or kMaxElements, comes back as its words
// (plainTextOfMarkup()) in a paragraph. What comes back is rebuilt again
// to itself.
QString rebuildMarkup(const QString& text);

// The words of the first kMaxWordsReadChars characters of `markup`: tags
// and comments dropped (with what style sheets, scripts, titles and heads
// hold), entities decoded, white space runs made one space, a line break
// for each line or block break, the characters within the text bounds
// below; cut to `maxChars` characters. Costs at most the characters it
// reads.
QString plainTextOfMarkup(const QString& markup, int maxChars = kMaxPlainTextChars);

// `text` cut to at most `maxChars` characters, ending in "…" when cut;
// never splits a surrogate pair.
QString cutText(const QString& text, int maxChars);

}  // namespace app
