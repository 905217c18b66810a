// The markup check reads the element tree as Qt's parser builds it: each
// case is also parsed by Qt, whose tables nest as the case says.

#include <QString>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/inert_rich_text.h"
#include "app/markup_bounds.h"

namespace {

using app::MarkupCheck;

// The piece is decoded from UTF-8 before it is repeated, so Vietnamese letters in it arrive as
// whole characters and the length grows in UTF-16 units, not bytes.
QString repeated(const char* piece, int times)
{
    return QString::fromUtf8(piece).repeated(times);
}

// How deep Qt's own parser nests the tables of `markup`.
int qtTableDepth(const QString& markup)
{
    QTextDocument document;
    // The depth is taken from the finished document, not from the element tree, so it includes
    // whatever nesting the importer adds while it lays out the tables.
    document.setHtml(markup);
    int deepest = 0;
    // Frames still to visit, each with the number of tables around it, counting itself. An
    // explicit stack keeps the walk from recursing on deep markup. The pointers belong to the
    // local document, so only the number may leave this function.
    std::vector<std::pair<QTextFrame*, int>> frames{{document.rootFrame(), 0}};
    while (!frames.empty()) {
        const auto [frame, depth] = frames.back();
        frames.pop_back();
        deepest = std::max(deepest, depth);
        // Only a table adds a level; other frames hand their depth on unchanged. A table inside a
        // cell is a child frame of the outer table, so "<table><tr><td>" three times over gives 1,
        // 2, 3.
        for (QTextFrame* child : frame->childFrames())
            frames.emplace_back(child, depth + (qobject_cast<QTextTable*>(child) ? 1 : 0));
    }
    return deepest;
}

const char* name(MarkupCheck check)
{
    // There is no default case, so a compiler that checks switches over enums can point out an
    // enumerator missing here. Without its case it would read "?", and two different missing ones
    // would compare as equal in the test below.
    switch (check) {
    case MarkupCheck::Fits: return "Fits";
    case MarkupCheck::TooLong: return "TooLong";
    case MarkupCheck::TooDeep: return "TooDeep";
    case MarkupCheck::TablesTooDeep: return "TablesTooDeep";
    case MarkupCheck::IndentTooDeep: return "IndentTooDeep";
    case MarkupCheck::TooMuchStyle: return "TooMuchStyle";
    case MarkupCheck::Unsure: return "Unsure";
    }
    return "?";
}

struct MarkupCase {
    const char* name;
    QString markup;
    MarkupCheck expected;
    int qtTables;  // how deep Qt nests its tables; -1: not asked
};

TEST(MarkupCheck, ReadsTheTreeQtBuilds)
{
    // Length is expected to win over depth: 4000 pieces of 15 characters make 60,000 and count as
    // too long, while 2000 bare "<table>" tags, 14,000 characters, are reported for their nesting.
    // The pair at the length bound differs by one character: "<b>" takes 3, so kMaxMarkupChars - 3
    // letters fill the bound exactly and one more passes it.
    const std::vector<MarkupCase> cases = {
        // What notices use stays formatted.
        {"formatting", R"(<b>Bảo trì</b> <font color="#00c000" size="6">22h</font><br>lúc <i>tối nay</i>)",
         MarkupCheck::Fits, 0},
        {"table", "<table border=1><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>",
         MarkupCheck::Fits, 1},
        {"table without closing tags", "<table><tr><td>a<td>b<tr><td>c<td>d</table>x", MarkupCheck::Fits, 1},
        {"tables three deep", repeated("<table><tr><td>", 3) + "x", MarkupCheck::Fits, 3},
        {"stray cells", repeated("<td>x", 200), MarkupCheck::Fits, 1},
        {"stray rows", repeated("<tr><td>x", 200), MarkupCheck::Fits, 1},
        {"stray header cells", repeated("<th>x", 200), MarkupCheck::Fits, 0},
        {"nested list", "<ul><li>một<li>hai<ul><li>ba</ul></ul>", MarkupCheck::Fits, -1},
        {"unclosed paragraphs", repeated("<p>đoạn ", 200), MarkupCheck::Fits, -1},
        {"unclosed paragraphs in bold", repeated("<p><b>đoạn ", 200), MarkupCheck::Fits, -1},
        {"unclosed list items", "<ul>" + repeated("<li>mục ", 200) + "</ul>", MarkupCheck::Fits, -1},
        {"closed spans", repeated("<span>x</span>", 500), MarkupCheck::Fits, -1},
        {"line breaks", repeated("x<br>", 500) + repeated("<br/>", 500), MarkupCheck::Fits, -1},
        {"comments", repeated("<!-- <table><tr><td> -->", 100) + "x", MarkupCheck::Fits, 0},
        {"attributes holding tags", repeated(R"(<b title="<table>" alt='<td>'>x</b>)", 100), MarkupCheck::Fits, 0},
        {"small style sheet", "<style>b { color: red }</style><b>x</b>", MarkupCheck::Fits, 0},
        {"text with angle brackets", "<b>3 &lt; 4</b> và 5 > 2", MarkupCheck::Fits, 0},
        {"self-closed tables", repeated("<table/>", 100) + "x", MarkupCheck::Fits, -1},
        {"longest allowed", "<b>" + QString(app::kMaxMarkupChars - 3, QLatin1Char('x')), MarkupCheck::Fits,
         -1},

        // Past a bound.
        {"too long", "<b>" + QString(app::kMaxMarkupChars - 2, QLatin1Char('x')), MarkupCheck::TooLong, -1},
        {"tables four deep", repeated("<table><tr><td>", 4) + "x", MarkupCheck::TablesTooDeep, 4},
        {"tables sixteen deep", repeated("<table><tr><td>", 16) + "x", MarkupCheck::TablesTooDeep, -1},
        {"tables 4000 deep", repeated("<table><tr><td>", 4000) + "x", MarkupCheck::TooLong, -1},
        {"tables 2000 deep, short tags", repeated("<table>", 2000), MarkupCheck::TablesTooDeep, -1},
        {"bare tables", repeated("<table>", 4) + "x", MarkupCheck::TablesTooDeep, -1},
        // Each stray cell gets a table of its own inside the last.
        {"stray cells closed by </table>", repeated("<table><td>x</table>", 3), MarkupCheck::TablesTooDeep, -1},
        {"stray rows in cells", repeated("<table><td><tr>x</table>", 3), MarkupCheck::TablesTooDeep, -1},
        {"lists", repeated("<ul><li>", 10000), MarkupCheck::TooLong, -1},
        {"lists nine deep", repeated("<ol><li>", 9) + "x", MarkupCheck::IndentTooDeep, -1},
        {"quotes nine deep", repeated("<blockquote>", 9) + "x", MarkupCheck::IndentTooDeep, -1},
        {"definitions nine deep", repeated("<dl><dd>", 9) + "x", MarkupCheck::IndentTooDeep, -1},
        {"divs", repeated("<div>", 25) + "x", MarkupCheck::TooDeep, -1},
        {"spans", repeated("<span>", 25) + "x", MarkupCheck::TooDeep, -1},
        {"fonts", repeated("<font size=7>", 25) + "x", MarkupCheck::TooDeep, -1},
        {"unknown elements", repeated("<x>", 25) + "y", MarkupCheck::TooDeep, -1},
        {"hidden elements", repeated("<link>", 25) + "y", MarkupCheck::TooDeep, -1},
        // Qt's parser takes seconds over either.
        {"style sheet over many elements", "<style>" + repeated("b{color:red}", 100) + "</style>" +
         repeated("<b>x</b>", 200), MarkupCheck::TooMuchStyle, -1},
        {"many deep elements", repeated("<span>", 23) + repeated("<b>x</b>", 2000), MarkupCheck::TooMuchStyle,
         -1},

        // Forms Qt's versions read differently, or that reopen elements.
        {"</br> reopening a table", repeated("<table><br></table></br>", 4) + "x", MarkupCheck::Unsure, -1},
        {"quoted tag name", R"(<"table"><tr><td>x)", MarkupCheck::Unsure, -1},
        {"escaped tag name", "<t&#97;ble><tr><td>x", MarkupCheck::Unsure, -1},
        {"escaped quote", R"(<b title='a\'>x'>y</b>)", MarkupCheck::Unsure, -1},
    };
    for (const MarkupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is kept because it also decides below whether Qt gets to parse the markup.
        const MarkupCheck check = app::checkMarkup(c.markup);
        EXPECT_STREQ(name(check), name(c.expected));
        // Zero is a real expectation, that Qt builds no table at all, so only negative values skip
        // the comparison.
        if (c.qtTables >= 0) {
            EXPECT_EQ(qtTableDepth(c.markup), c.qtTables);
        }
        // This goes by the actual answer, not the expected one: whatever the check lets through
        // must stay within the table bound in Qt as well, even where the case gives no exact
        // depth. Refused markup marked -1 never reaches Qt, which keeps the costly cases out of
        // its parser.
        if (check == MarkupCheck::Fits) {
            EXPECT_LE(qtTableDepth(c.markup), app::kMaxTableDepth);
        }
    }
}

// Tables that follow one another inside a table whose cells are done sit
// side by side in Qt's element tree, but its importer puts each into the
// last cell of the one before.
TEST(InertRichText, ShowsAsWordsWhatQtNestsDeeperThanItsTree)
{
    const QString markup = "<td></tr>" + repeated("<td></table>", 4) + "<td>chữ";
    // These two assertions hold the premise: the check accepts the markup, yet Qt nests it past
    // the bound. If either stopped being true, the expectations below would no longer exercise
    // this situation, so the test ends here instead.
    ASSERT_EQ(app::checkMarkup(markup), MarkupCheck::Fits);
    ASSERT_GT(qtTableDepth(markup), app::kMaxTableDepth);
    // The answer of checkMarkup alone cannot lead to the right result here, since it is Fits; the
    // words must still come out as a paragraph without a table.
    const QString shown = app::inertRichText(markup);
    EXPECT_TRUE(shown.startsWith("<p>")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString::fromUtf8("chữ")));
    EXPECT_FALSE(shown.contains("<table"));
}

TEST(PlainTextOfMarkup, KeepsTheWordsOnly)
{
    struct PlainCase {
        const char* name;
        QString markup;
        QString plain;
    };
    // Runs of spaces shrink to one, cells are parted by a space and rows by a line break, with
    // none left at the end. Unknown entities and a lone ampersand stay as typed. The deep tables
    // are markup that checkMarkup refuses as too long, and their text must still come through.
    const std::vector<PlainCase> cases = {
        {"formatting", "<b>Bảo</b>&nbsp;trì <i>lúc</i>   22h", "Bảo trì lúc 22h"},
        {"entities", "3 &lt; 4 &amp;&amp; &#272;&#x1EA1;t &bogus; &", "3 < 4 && Đạt &bogus; &"},
        {"line breaks", "một<br>hai<p>ba</p><div>bốn</div>", "một\nhai\nba\nbốn"},
        {"cells", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
        {"hidden content", "<style>b{}</style><title>t</title><script>s</script>chữ", "chữ"},
        {"comments and broken tags", "a<!-- b -->c<\"x\">d</br>e", "acd\ne"},
        {"deep tables", repeated("<table><tr><td>", 4000) + "chữ", "chữ"},
    };
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as std::string so that a failure prints readable text.
        EXPECT_EQ(app::plainTextOfMarkup(c.markup).toStdString(), c.plain.toStdString());
    }
}

TEST(PlainTextOfMarkup, IsCutToItsBound)
{
    // Over a million characters of markup, far more than the 100 asked for.
    const QString words = repeated("<b>chữ</b> ", 100000);
    const QString plain = app::plainTextOfMarkup(words, 100);
    // The ellipsis counts towards the bound: 99 units of words, then U+2026.
    EXPECT_EQ(plain.size(), 100);
    EXPECT_TRUE(plain.startsWith("chữ chữ"));
    EXPECT_TRUE(plain.endsWith(QChar(0x2026)));
}

TEST(CutText, CutsAtItsBoundWithoutSplittingACharacter)
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    // Text that just fits is returned whole, without an ellipsis.
    EXPECT_EQ(app::cutText("abc", 3), "abc");
    EXPECT_EQ(app::cutText("abcd", 3), QString("ab") + QChar(0x2026));
    // The text has 5 units and the bound leaves 2 beside the ellipsis. The second would be the
    // first half of the emoji, so the whole emoji goes and the result is 2 units long, one under
    // the bound.
    EXPECT_EQ(app::cutText("a" + emoji + "bc", 3), QString("a") + QChar(0x2026));
}

}  // namespace
