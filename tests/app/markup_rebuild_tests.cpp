// The rebuild of the text lines' markup: what it keeps, what Qt reads of
// what it keeps, and the plain words shown past its bounds.

#include <QColor>
#include <QFont>
#include <QString>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextList>
#include <QTextOption>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/device_cells.h"
#include "app/markup_rebuild.h"

namespace {

QString repeated(const char* piece, int times)
{
    return QString::fromUtf8(piece).repeated(times);
}

struct RebuildCase {
    const char* name;
    QString markup;
    QString rebuilt;
};

TEST(MarkupRebuild, KeepsTheAllowlistAndWritesItClosed)
{
    const std::vector<RebuildCase> cases = {
        // Kept as it is, closed where the markup leaves it open.
        {"formatting", R"(<b>Bảo trì</b> <FONT Color=" #00C000 " size=+3>22h</font><br>lúc <i>tối <u>nay)",
         R"(<qt><b>Bảo trì</b> <font color="#00c000" size="6">22h</font><br>lúc <i>tối <u>nay</u></i></qt>)"},
        {"every inline element", "<strong>a</strong><em>b</em><s>c</s><small>d</small><big>e</big><sub>f</sub>"
                                 "<sup>g</sup><code>h</code><span>i</span>",
         "<qt><strong>a</strong><em>b</em><s>c</s><small>d</small><big>e</big><sub>f</sub><sup>g</sup>"
         "<code>h</code><span>i</span></qt>"},
        {"blocks", R"(<center>a</center><div align=RIGHT>b</div><h1 align="middle">c</h1><h6>d</h6><p align=justify>e)",
         R"(<qt><center>a</center><div align="right">b</div><h1>c</h1><h6>d</h6><p align="justify">e</p></qt>)"},
        {"paragraphs end their like", "<p>một<p><b>hai<p>ba</p></b>",
         "<qt><p>một</p><p><b>hai</b></p><p>ba</p></qt>"},
        {"lists", "<ul><li>một<li>hai<ol><li>ba</ol></ul>",
         "<qt><ul><li>một</li><li>hai<ol><li>ba</li></ol></li></ul></qt>"},
        {"lists three deep at most", repeated("<ul>", 5) + "<li>x",
         "<qt>" + repeated("<ul>", 3) + "<li>x</li>" + repeated("</ul>", 3) + "</qt>"},
        {"list items outside lists", "<li>a<b><li>b</b>", "<qt>a<b>b</b></qt>"},
        {"nesting bounded", repeated("<span>", 12) + "x" + repeated("</span>", 12),
         "<qt>" + repeated("<span>", app::kMaxNesting) + "x" + repeated("</span>", app::kMaxNesting) + "</qt>"},
        {"closing tags close what they hold", "<b><i>a</b>b</i><u>c</x>d</u>", "<qt><b><i>a</i></b>b<u>cd</u></qt>"},
        {"self-closed elements hold nothing", "a<b/>b<br/>c<br>d</br>e", "<qt>ab<br>c<br>de</qt>"},
        // Attributes and styles reduced to their allowlist.
        {"font size read into its range", "<font size=9>a</font><font size=-5>b</font><font size=x>c</font>",
         R"(<qt><font size="7">a</font><font size="1">b</font><font>c</font></qt>)"},
        {"styles reduced",
         R"(<span style="COLOR: Red; background-color:#FFF; font-weight:700; font-style:italic;)"
         R"( text-decoration: underline  line-through; text-align:center; font-family:x; margin:9px">a</span>)",
         R"(<qt><span style="color:red;background-color:#fff;font-weight:700;font-style:italic;)"
         R"(text-decoration:underline line-through;text-align:center">a</span></qt>)"},
        {"font sizes capped", R"(<span style="font-size:9999px">a</span><p style="font-size:99.5pt">b</p>)"
                              R"(<i style="font-size:12.5pt">c</i><b style="font-size:0px">d</b>)",
         R"(<qt><span style="font-size:32px">a</span><p style="font-size:24pt">b</p>)"
         R"(<i style="font-size:12.5pt">c</i><b style="font-size:1px">d</b></qt>)"},
        {"values of the wrong form", R"x(<font color="rgb(1,2,3)">a</font><b style="color:#12345;)x"
                                     R"(font-weight:heavy;font-size:1e9pt;font: bold 9999pt">b</b>)",
         "<qt><font>a</font><b>b</b></qt>"},
        {"other attributes", R"(<b title="<table>" onclick=x id='y' class=z>a</b><div dir=rtl>b</div>)",
         "<qt><b>a</b><div>b</div></qt>"},
        // Everything else: tags dropped, text kept.
        {"links and images", R"(<a href="http://x/">đây</a><img src="//127.0.0.1/share/p.png"> hello)",
         "<qt>đây hello</qt>"},
        {"tables", R"(<table border=1 background=x><tr><td colspan=99>a</td><td>b</td></tr><tr><th>c</table>)",
         "<qt>   a  b    c </qt>"},
        {"html around", "<html><body bgcolor=red><qt>a</qt></body></html>", "<qt>a</qt>"},
        {"hidden content", "<head><title>t</title></head><style>b{}</style><script>s<b></script>chữ<style>x",
         "<qt>chữ</qt>"},
        {"comments and declarations", "<!DOCTYPE html><?xml x?>a<!-- <b> -->b<!--c", "<qt>ab</qt>"},
        // Text escaped; entities decoded, or left to Qt when only named.
        {"entities", "<b>3 &lt; 4 &amp;&amp; &#272;&#x1EA1;t &quot;&nbsp;&agrave; &bogus; & &#xZZ; &#0; &abcdefghij;</b>",
         QString::fromUtf8(
             "<qt><b>3 &lt; 4 &amp;&amp; Đạt \"\u00a0&agrave; &bogus; &amp; &amp;#xZZ; \ufffd &amp;abcdefghij;</b></qt>")},
        {"angle brackets that start no tag", "<b>5 > 2 < 3 <3 </ b> <</b>",
         "<qt><b>5 &gt; 2 &lt; 3 &lt;3  &lt;</b></qt>"},
        {"a tag cut off by the end", "<b>a</b><i title=\"x", "<qt><b>a</b></qt>"},
        {"nothing kept", "<b></b><x>", "<qt><b></b></qt>"},
        // Plain text: unchanged, or escaped into a paragraph when cutting
        // it would show markup.
        {"plain text", "Xin chào 3 < 4 & 5 > 2\n<b>x</b>", "Xin chào 3 < 4 & 5 > 2\n<b>x</b>"},
        {"long plain text", QString(5000, QLatin1Char('x')),
         QString(app::kMaxPlainTextChars - 1, QLatin1Char('x')) + QChar(0x2026)},
        // Past the bounds: the words, in a paragraph.
        {"too long", "<b>" + repeated("chữ ", app::kMaxMarkupChars / 4),
         "<qt><p>" + repeated("chữ ", (app::kMaxPlainTextChars - 1) / 4) + QString::fromUtf8("chữ…") + "</p></qt>"},
        {"too many elements", repeated("<b>a</b>", app::kMaxElements + 1),
         "<qt><p>" + repeated("a", app::kMaxElements + 1) + "</p></qt>"},
        {"too long once escaped", "<b>" + repeated("&", app::kMaxMarkupChars / 4 - 3) + "</b>",
         "<qt><p>" + repeated("&amp;", app::kMaxPlainTextChars - 1) + QString::fromUtf8("…</p></qt>")},
        {"no words", "<b>" + repeated("<br>", app::kMaxElements + 1), "<qt></qt>"},
    };
    for (const RebuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString rebuilt = app::rebuildMarkup(c.markup);
        EXPECT_EQ(rebuilt.toStdString(), c.rebuilt.toStdString());
        EXPECT_EQ(app::rebuildMarkup(rebuilt).toStdString(), rebuilt.toStdString());
    }
}

// What Qt reads of the rebuild still looks as the notice meant it.
TEST(MarkupRebuild, NormalFormattingKeepsItsLook)
{
    const QString notice = QString::fromUtf8(
        R"(<b>Bảo trì</b> <font color="#00c000" size="6">22h</font><br>)"
        R"(<span style="color:#0000ff;font-size:20pt;text-decoration:underline">tối nay</span>)"
        R"(<ul><li>máy A<li>máy B</ul>)");
    QTextDocument shown;
    shown.setHtml(app::rebuildMarkup(notice));
    EXPECT_EQ(shown.toPlainText().toStdString(), "Bảo trì 22h\ntối nay\nmáy A\nmáy B");

    bool bold = false, green = false, larger = false, blue = false, underlined = false;
    int listItems = 0;
    const qreal normalSize = shown.defaultFont().pointSizeF();
    for (QTextBlock block = shown.begin(); block.isValid(); block = block.next()) {
        if (block.textList() && block.textList()->count() == 2)
            ++listItems;
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            if (fragment.text() == QString::fromUtf8("Bảo trì"))
                bold = format.fontWeight() == QFont::Bold;
            if (fragment.text() == "22h") {
                green = format.foreground().color() == QColor("#00c000");
                larger = format.intProperty(QTextFormat::FontSizeAdjustment) > 0;
            }
            if (fragment.text() == QString::fromUtf8("tối nay")) {
                blue = format.foreground().color() == QColor("#0000ff");
                underlined = format.fontUnderline() && format.fontPointSize() == 20 && normalSize < 20;
            }
        }
    }
    EXPECT_TRUE(bold);
    EXPECT_TRUE(green);
    EXPECT_TRUE(larger);
    EXPECT_TRUE(blue);
    EXPECT_TRUE(underlined);
    EXPECT_EQ(listItems, 2);
}

// Words shown without their markup wrap at their spaces, in the text
// lines and in a long cell's tooltip.
TEST(MarkupRebuild, PlainWordsWrapAtTheirSpaces)
{
    const QString words = repeated("Bảo trì hệ thống ", 200);
    const app::TextCell cell(words);
    for (const QString& shown : {app::rebuildMarkup("<b>" + words + repeated("<br>", app::kMaxElements)),
                                 cell.data(Qt::ToolTipRole).toString()}) {
        // Wrapped as labels and tooltips wrap: at word boundaries only.
        QTextDocument document;
        QTextOption wrapping;
        wrapping.setWrapMode(QTextOption::WordWrap);
        document.setDefaultTextOption(wrapping);
        document.setHtml(shown);
        EXPECT_TRUE(document.toPlainText().startsWith(QString::fromUtf8("Bảo trì hệ thống Bảo")));
        document.setTextWidth(600);
        EXPECT_LE(document.idealWidth(), 600);
    }
}

TEST(PlainTextOfMarkup, KeepsTheWordsOnly)
{
    struct PlainCase {
        const char* name;
        QString markup;
        QString plain;
    };
    const std::vector<PlainCase> cases = {
        {"formatting", "<b>Bảo</b>&nbsp;trì <i>lúc</i>   22h", "Bảo trì lúc 22h"},
        {"entities", "3 &lt; 4 &amp;&amp; &#272;&#x1EA1;t &bogus; &", "3 < 4 && Đạt &bogus; &"},
        {"line breaks", "một<br>hai<p>ba</p><div>bốn</div><li>năm", "một\nhai\nba\nbốn\nnăm"},
        {"cells", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc"},
        {"hidden content", "<head><title>t</title></head><style>b{}</style><script>s</script>chữ", "chữ"},
        {"comments and broken tags", "a<!-- b -->c<\"x\">d</br>e", "ac<\"x\">d\ne"},
        {"deep tables", repeated("<table><tr><td>", 4000) + "chữ", "chữ"},
        {"past what is read", "một " + repeated("<td>", app::kMaxWordsReadChars / 4) + "hai", "một"},
    };
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::plainTextOfMarkup(c.markup).toStdString(), c.plain.toStdString());
    }
}

TEST(PlainTextOfMarkup, IsCutToItsBound)
{
    const QString words = repeated("<b>chữ</b> ", 100000);
    const QString plain = app::plainTextOfMarkup(words, 100);
    EXPECT_EQ(plain.size(), 100);
    EXPECT_TRUE(plain.startsWith("chữ chữ"));
    EXPECT_TRUE(plain.endsWith(QChar(0x2026)));
}

TEST(CutText, CutsAtItsBoundWithoutSplittingACharacter)
{
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    EXPECT_EQ(app::cutText("abc", 3), "abc");
    EXPECT_EQ(app::cutText("abcd", 3), QString("ab") + QChar(0x2026));
    EXPECT_EQ(app::cutText("a" + emoji + "bc", 3), QString("a") + QChar(0x2026));
}

}  // namespace
