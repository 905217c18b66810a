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
         R"(text-decoration:underline line-through;text-align:center;margin-top:9px;margin-right:9px;)"
         R"(margin-bottom:9px;margin-left:9px">a</span></qt>)"},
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
        {"images", R"(<img src="//127.0.0.1/share/p.png"> hello)", "<qt>hello</qt>"},
        {"tables", R"(<table border=1 background=x><tr><td colspan=99>a</td><td>b</td></tr><tr><th>c</table>)",
         "<qt>a | b<br>c</qt>"},
        {"html around", "<html><body bgcolor=red><qt>a</qt></body></html>", "<qt>a</qt>"},
        {"hidden content", "<head><title>t</title></head><style>b{}</style><script>s<b></script>chữ<style>x",
         "<qt>chữ</qt>"},
        {"comments and declarations", "<!DOCTYPE html><?xml x?>a<!-- <b> -->b<!--c", "<qt>ab</qt>"},
        // Text escaped; entities decoded, or left to Qt when only named.
        {"entities", "<b>3 &lt; 4 &amp;&amp; &#272;&#x1EA1;t &quot;&nbsp;&agrave; &bogus; & &#xZZ; &#0; &abcdefghij;</b>",
         QString::fromUtf8(
             "<qt><b>3 &lt; 4 &amp;&amp; Đạt \"\u00a0&agrave; &bogus; &amp; &amp;#xZZ; \ufffd &amp;abcdefghij;</b></qt>")},
        {"angle brackets that start no tag", "<b>5 > 2 < 3 <3 </ b> <</b>",
         "<qt><b>5 &gt; 2 &lt; 3 &lt;3 &lt;</b></qt>"},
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
        {"too long once written", repeated(R"(<span style="margin:1px">x</span>)", 300),
         "<qt><p>" + repeated("x", 300) + "</p></qt>"},
        {"no words", "<b>" + repeated("<br>", app::kMaxElements + 1), "<qt></qt>"},
    };
    for (const RebuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString rebuilt = app::rebuildMarkup(c.markup);
        EXPECT_EQ(rebuilt.toStdString(), c.rebuilt.toStdString());
        EXPECT_EQ(app::rebuildMarkup(rebuilt).toStdString(), rebuilt.toStdString());
    }
}

QString u8(const char* text)
{
    return QString::fromUtf8(text);
}

// What the text costs Qt is bounded as the markup is: the characters shown,
// the marks on one character, and the characters Qt makes structure of.
TEST(MarkupRebuild, BoundsTheTextItShows)
{
    const QString acute = u8("\u0301");
    const QString tremolo = u8("\U0001D167");  // a mark outside the BMP
    const QString isolate = u8("\u2067"), popIsolate = u8("\u2069");
    const std::vector<RebuildCase> cases = {
        // The budget: past it, "…" and every element closed.
        {"past the budget", "<b>" + repeated("x", 1200) + "</b><i>y</i>", "<qt><b>" + repeated("x", 1000) + u8("…</b></qt>")},
        {"a space run counts once", "<u>" + repeated("x \n\t ", 600),
         "<qt><u>" + repeated("x ", 500) + u8("…</u></qt>")},
        {"line breaks count", repeated("xxxx<br>", 300), "<qt>" + repeated("xxxx<br>", 200) + u8("…</qt>")},
        {"escaped characters count once", "<b>" + repeated("&", 4000) + "</b>",
         "<qt><b>" + repeated("&amp;", 1000) + u8("…</b></qt>")},
        {"entities left to Qt count as written", "<b>" + repeated("&agrave;", 200),
         "<qt><b>" + repeated("&agrave;", 125) + u8("…</b></qt>")},
        {"nothing past the budget but space", "<b>" + repeated("x", 1000) + " <br> </b> <p> </p>",
         "<qt><b>" + repeated("x", 1000) + "</b><p></p></qt>"},
        // Clusters: at most four marks on a character, across tags too.
        {"marks past the cluster bound", "<b>a" + acute.repeated(10) + u8(" ệ ệ</b>"),
         "<qt><b>a" + acute.repeated(4) + u8(" ệ ệ</b></qt>")},
        {"marks across tags", "x<i>" + acute.repeated(3) + "</i>" + acute.repeated(3) + "y" + acute,
         "<qt>x<i>" + acute.repeated(3) + "</i>" + acute + "y" + acute + "</qt>"},
        {"marks as entities", "<b>a" + repeated("&#x301;", 6), "<qt><b>a" + acute.repeated(4) + "</b></qt>"},
        {"marks outside the BMP", "<b>x" + tremolo.repeated(6), "<qt><b>x" + tremolo.repeated(4) + "</b></qt>"},
        {"joiners", "<b>a" + u8("\u200d").repeated(2) + repeated("&zwj;", 3) + "&zwnj;",
         "<qt><b>a" + u8("\u200d").repeated(4) + "</b></qt>"},
        {"lone surrogates", QString("<b>a") + QChar(0xD800) + "b" + QChar(0xDC00) + "c" + QChar(0xD800),
         "<qt><b>abc</b></qt>"},
        // What Qt makes structure of.
        {"separators", u8("<b>một\u2028hai\u2029ba \u2029\v\u2029 bốn</b>"),
         u8("<qt><b>một hai<br>ba<br><br>bốn</b></qt>")},
        {"separators past the element bound", "<b>" + repeated("x\u2029", app::kMaxElements + 1),
         "<qt><p>" + repeated("x<br>", app::kMaxElements - 1) + "x x</p></qt>"},
        {"noncharacters and objects", u8("<b>a\ufdd0b\ufdd1c\ufffcd\ufffee\U0010FFFFf&#xFDD0;g</b>"),
         "<qt><b>abcdefg</b></qt>"},
        {"bidi depth", "<b>" + isolate.repeated(9) + "x" + popIsolate.repeated(9),
         "<qt><b>" + isolate.repeated(4) + "x" + popIsolate.repeated(4) + "</b></qt>"},
        {"bidi controls in all", "<b>" + (isolate + "x" + popIsolate).repeated(20),
         "<qt><b>" + (isolate + "x" + popIsolate).repeated(16) + repeated("x", 4) + "</b></qt>"},
        {"embeddings and overrides", u8("<b>\u202ba\u202eb\u202c\u202cc\u202c</b>"),
         u8("<qt><b>\u202ba\u202eb\u202c\u202cc</b></qt>")},
        // Plain text keeps its spaces and lines, within the same bounds.
        {"plain text", "a" + acute.repeated(9) + u8("\u2067 b\u2069\u2069\n\ufffc\ufdd0c"),
         "a" + acute.repeated(4) + u8("\u2067 b\u2069\nc")},
        {"long plain text of marks", "a" + acute.repeated(5000), "a" + acute.repeated(4)},
    };
    for (const RebuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString rebuilt = app::rebuildMarkup(c.markup);
        EXPECT_EQ(rebuilt.toStdString(), c.rebuilt.toStdString());
        EXPECT_EQ(app::rebuildMarkup(rebuilt).toStdString(), rebuilt.toStdString());
    }
}

// Formatting that ordinary notices carry, kept in the form Qt reads as it
// reads the notice as sent.
TEST(MarkupRebuild, KeepsOrdinaryFormatting)
{
    const std::vector<RebuildCase> cases = {
        {"margins", R"(<p style="margin:0">một</p><p style="margin: 0px 4px">hai</p>)"
                    R"(<p style="margin:1px 2px 3px;margin-top:99px;margin-left:-3px">ba</p><p style="margin:x">bốn</p>)",
         R"(<qt><p style="margin-top:0px;margin-right:0px;margin-bottom:0px;margin-left:0px">một</p>)"
         R"(<p style="margin-top:0px;margin-right:4px;margin-bottom:0px;margin-left:4px">hai</p>)"
         R"(<p style="margin-top:12px;margin-right:2px;margin-bottom:3px;margin-left:2px">ba</p><p>bốn</p></qt>)"},
        {"colours", R"(<span style="color:rgb(255, 0, 0) !important">a</span><span style="color:#F00 ! important">b</span>)"
                    R"x(<span style="background-color:rgb(10%,20%,30%)">c</span><span style="color:rgb(300,0,0)">d</span>)x"
                    R"(<font color="#0F0">e</font>)",
         R"(<qt><span style="color:#ff0000">a</span><span style="color:#f00">b</span>)"
         R"(<span style="background-color:#1a334d">c</span><span>d</span><font color="#0f0">e</font></qt>)"},
        {"named font sizes", R"(<span style="font-size:large">a</span><span style="font-size:XX-Large">b</span>)"
                             R"(<span style="font-size:x-small">c</span><span style="font-size:larger">d</span>)",
         R"(<qt><span style="font-size:large">a</span><span style="font-size:xx-large">b</span>)"
         R"(<span style="font-size:x-small">c</span><span>d</span></qt>)"},
        {"links", R"(<a href="http://x/">đây</a> <a name="n">neo</a> <a href="">trống</a> )"
                  R"(<a href="x" style="color:green"><b>xanh</b></a>)",
         R"(<qt><span style="color:palette(link);text-decoration:underline">đây</span> neo trống )"
         R"(<span style="color:green;text-decoration:underline"><b>xanh</b></span></qt>)"},
        {"rules, quotes and preformatted text", "một<hr>hai<pre>\nba\n  bốn\n\nnăm\n</pre>sáu<blockquote>bảy</blockquote>tám",
         "<qt>một<br>hai<br>ba<br>bốn<br><br>năm<br>sáu<br>bảy<br>tám</qt>"},
        {"table rows", "<b>Lịch</b><table>\n <tr><th>Máy</th> <th>Giờ</th></tr>\n <tr><td>A</td><td><i>22h</i></td></tr>\n"
                       "</table>sau",
         "<qt><b>Lịch</b><br>Máy | Giờ<br>A | <i>22h</i><br>sau</qt>"},
        {"a table at the start", "<table><tr><td>a</td></tr></table><p>b</p>", "<qt>a<p>b</p></qt>"},
    };
    for (const RebuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString rebuilt = app::rebuildMarkup(c.markup);
        EXPECT_EQ(rebuilt.toStdString(), c.rebuilt.toStdString());
        EXPECT_EQ(app::rebuildMarkup(rebuilt).toStdString(), rebuilt.toStdString());
    }
}

// How Qt shows a document, line by line: each character with the look of
// its text, each block with its margins.
std::string lookOf(const QString& markup)
{
    QTextDocument document;
    document.setHtml(markup);
    std::string look;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat blockFormat = block.blockFormat();
        look += QStringLiteral("[block %1 %2 %3 %4]")
                    .arg(blockFormat.topMargin())
                    .arg(blockFormat.rightMargin())
                    .arg(blockFormat.bottomMargin())
                    .arg(blockFormat.leftMargin())
                    .toStdString();
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            const QString color = format.hasProperty(QTextFormat::ForegroundBrush)
                                      ? format.foreground().color().name()
                                      : QStringLiteral("-");
            const QString background = format.hasProperty(QTextFormat::BackgroundBrush)
                                           ? format.background().color().name()
                                           : QStringLiteral("-");
            const QString style = QStringLiteral("(%1/%7 u%2 s%3 w%4 i%5 pt%6)")
                                      .arg(color)
                                      .arg(format.fontUnderline())
                                      .arg(format.intProperty(QTextFormat::FontSizeAdjustment))
                                      .arg(format.fontWeight())
                                      .arg(format.fontItalic())
                                      .arg(format.fontPointSize())
                                      .arg(background);
            for (const QChar c : it.fragment().text())
                look += (c == QChar::LineSeparator ? QStringLiteral("\n") : QString(c) + style).toStdString();
        }
        look += "\n";
    }
    return look;
}

// Ordinary notices keep their look: Qt shows the rebuild as it shows the
// notice as sent.
TEST(MarkupRebuild, OrdinaryNoticesLookAsSent)
{
    const std::vector<const char*> notices = {
        R"(<p style="margin:0">Bảo trì</p><p style="margin:0px">lúc 22h</p><p style="margin: 0 4px">tối nay</p>)",
        R"(<p style="margin-top:0; margin-bottom:6px">một</p><div style="margin-left:10px">hai</div>)",
        R"x(<span style="color:rgb(255, 0, 0) !important">đỏ</span> <span style="color:#0a0">xanh</span> )x"
        R"x(<span style="background-color:rgb(10%, 50%, 100%)">nền</span> <font color="#00F">lam</font>)x",
        R"(<span style="font-size:large">lớn</span> <span style="font-size:x-large">lớn hơn</span> )"
        R"(<span style="font-size:xx-large">lớn nhất</span> <span style="font-size:small">nhỏ</span> )"
        R"(<span style="font-size:x-small">nhỏ hơn</span>)",
        R"(Xem <a href="http://example.com/">ở đây</a> hoặc <a href="x"><b>đây</b></a>, )"
        R"(<a href="y" style="color:green; text-decoration:none">không gạch</a>.)",
        R"(<b>Bảo trì</b> <font color="#00c000" size="6">22h</font><br>lúc <i>tối <u>nay</u></i>)",
    };
    for (const char* notice : notices) {
        SCOPED_TRACE(notice);
        const QString sent = QString::fromUtf8(notice);
        EXPECT_EQ(lookOf(app::rebuildMarkup(sent)), lookOf(sent));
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
        {"text bounds", QString::fromUtf8("a\u0301\u0301\u0301\u0301\u0301\u0301\u2029b\ufdd0\ufffc\u2028c"),
         QString::fromUtf8("a\u0301\u0301\u0301\u0301\nb c")},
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
