// Measures what the notice line costs for hostile and normal notices: the
// rebuild of the markup, and Qt's work to show what the rebuild gives a
// label set up as the notice line is (word wrap, the line's width, three
// lines high, offscreen): setting the text, laying it out and painting it;
// then painting it again (a repaint) and at another width (a resize).
// Prints the median of each over the rounds, the first showing (which
// loads fallback fonts a text needs), the worst of each column, and the
// size of what Qt is given.
//   build-bench/bench/markup_bench [--rounds N]     (default 15)

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "app/markup_rebuild.h"

namespace {

QString repeated(const char* piece, int times)
{
    return QString::fromUtf8(piece).repeated(times);
}

// Letters of scripts that most fonts lack, one after another, so that Qt
// looks for a fallback font for each run.
QString fallbackLetters(int count)
{
    const QString letters = QString::fromUtf8("अกሀ한ༀაԱ中ᚠꦄ𐌰Ꭰⴰꓐ𑀅ᜀᨀ");
    QString text;
    for (int i = 0; text.size() < count; ++i) {
        const QChar c = letters[i % letters.size()];
        if (c.isHighSurrogate() && (i + 1) % letters.size() != 0) {
            text += c;
            text += letters[++i % letters.size()];
        } else if (!c.isLowSurrogate()) {
            text += c;
        }
    }
    return text;
}

struct Notice {
    const char* name;
    QString text;
};

std::vector<Notice> notices()
{
    return {
        {"normal notice",
         QString::fromUtf8(R"(<b>Bảo trì</b> <font color="#00c000" size="5">22h</font> tối nay,)"
                           R"( <span style="color:#f00;font-weight:bold">nghỉ 30 phút</span><br>)"
                           R"(<ul><li>máy A</li><li>máy B</li></ul>)")},
        {"colspan table (8 KB)", "<table>" + repeated("<tr>", 2000) + R"(<tr><td colspan="20480">x</td></tr></table>)"},
        {"style, stray closes", "<style>" + repeated("br{}</x>", 1500) + repeated("<br>", 1000)},
        {"style, selector list",
         "<style>" + repeated("br,", 1800) + "br{" + repeated("a:b;", 1300) + "}</style>" + repeated("<br>", 1300)},
        {"font-family 9 KB, 1400 fragments",
         R"(<span style="font-family:)" + QString(9000, QLatin1Char('f')) + R"(">)" + repeated("x<i>y</i>", 700)
             + "</span>"},
        {"tables 16 deep", repeated("<table><tr><td>", 16) + QString::fromUtf8("Bảo trì")},
        {"tables 4000 deep (60 KB)", repeated("<table><tr><td>", 4000) + QString::fromUtf8("Bảo trì")},
        {"lists 10000 deep (80 KB)", repeated("<ul><li>", 10000) + "x"},
        // The largest of each shape that is still shown rebuilt.
        {"line breaks", repeated("x<br>", app::kMaxElements)},
        {"paragraphs", repeated("<p>x</p>", app::kMaxElements)},
        {"list items", "<ul>" + repeated("<li>x</li>", app::kMaxElements - 1) + "</ul>"},
        {"bold words", repeated("<b>x</b> ", app::kMaxElements)},
        {"ten deep, repeated",
         repeated(R"(<div><p><font color=red size=7><b><i><u><s><span style="font-size:24pt"><sub>x)"
                  R"(</sub></span></s></u></i></b></font></p></div>)", app::kMaxElements / 10)},
        // The text itself: marks on one letter, bidi controls, jamo,
        // separators and characters Qt makes structure of, the largest of
        // each that fits the markup bound.
        {"a + 16360 U+0301 in <b>", "<b>a" + repeated("\u0301", 16360) + "</b>"},
        {"U+0628 + 16360 U+064E in <b>", "<b>\u0628" + repeated("\u064e", 16360) + "</b>"},
        {"a + 999 U+0301 in <b>", "<b>a" + repeated("\u0301", 999) + "</b>"},
        {"a + 1999 U+0301 in <b>", "<b>a" + repeated("\u0301", 1999) + "</b>"},
        {"a + 3999 U+0301 in <b>", "<b>a" + repeated("\u0301", 3999) + "</b>"},
        {"a + 7999 U+0301 in <b>", "<b>a" + repeated("\u0301", 7999) + "</b>"},
        {"4090 bidi isolates, nested", "<b>" + repeated("\u2067", 4090) + "x" + repeated("\u2069", 4090) + "</b>"},
        {"4090 bidi isolates, in a row", "<b>" + repeated("\u2067x\u2069", 4090) + "</b>"},
        {"U+1100 + 8180 U+1161 U+11A8", "<b>\u1100" + repeated("\u1161\u11a8", 8180) + "</b>"},
        {"16000 U+1100 (one jamo cluster)", "<b>" + repeated("\u1100", 16000) + "</b>"},
        {"8180 x U+2029", "<b>" + repeated("x\u2029", 8180) + "</b>"},
        {"16000 U+FFFC", "<b>" + repeated("\ufffc", 16000) + "</b>"},
        {"8000 U+FDD0 U+FDD1", "<b>" + repeated("\ufdd0\ufdd1", 8000) + "</b>"},
        {"5000 letters needing fallback fonts", "<b>" + fallbackLetters(5000) + "</b>"},
        {"2700 emoji joined by U+200D", "<b>" + repeated("\U0001F468\u200d", 2700) + "</b>"},
        {"400 paragraphs of words", repeated("<p>Bảo trì hệ thống</p>", app::kMaxElements)},
        {"8180 words", "<b>" + repeated("x ", 8180) + "</b>"},
        {"ordinary formatting",
         QString::fromUtf8(R"(<p style="margin:0"><b>Bảo trì</b> <a href="http://x/">chi tiết</a></p>)"
                           R"x(<p style="margin:0"><span style="color:rgb(255,0,0) !important;font-size:large">)x"
                           R"(22h</span> tối nay</p><table><tr><td>Máy A</td><td>22h</td></tr></table>)"
                           "<pre>một\nhai</pre><hr><blockquote>ba</blockquote>")},
        // Plain text, cut at its bound.
        {"plain: a + 16000 U+0301", "a" + repeated("\u0301", 16000)},
        {"plain: 999 line breaks", repeated("x\n", 999)},
        {"plain: 999 U+2029", repeated("x\u2029", 999)},
        // Past a bound of what is written: shown as words.
        {"paragraphs past the bound", repeated("<p>x", app::kMaxMarkupChars / 4)},
        {"escaped text to the bound", repeated("&", app::kMaxMarkupChars - 3) + "<b>"},
        {"table tags (2 MiB)", repeated("<table><tr><td>", 2 * 1024 * 1024 / 15)},
        {"markup words (500 KB)", repeated("<b>Bảo trì</b> hệ thống ", 500 * 1024 / 32)},
        {"plain text (500 KB)", repeated("Bảo trì hệ thống ", 500 * 1024 / 20)},
    };
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisecondsOf(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 15;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    std::printf("%-36s %8s %8s %9s %9s %9s %9s %9s\n", "notice", "markup", "Qt gets", "rebuild", "shows",
                "first", "repaint", "resize");
    std::printf("%-36s %8s %8s %9s %9s %9s %9s %9s\n", "", "(ch)", "(ch)", "(ms)", "(ms)", "(ms)", "(ms)", "(ms)");
    double worstShown = 0, worstFirst = 0, worstRepaint = 0, worstResize = 0;
    for (const Notice& notice : notices()) {
        QString given;
        std::vector<double> rebuild;
        std::vector<double> shown;
        std::vector<double> repaint;
        std::vector<double> resize;
        for (int round = 0; round < rounds; ++round) {
            rebuild.push_back(millisecondsOf([&] { given = app::rebuildMarkup(notice.text); }));
            // The notice line: its width in the window, three lines high.
            QLabel line;
            line.setStyleSheet(QStringLiteral("color:red;\nfont:bold;"));
            line.setTextFormat(Qt::AutoText);
            line.setWordWrap(true);
            line.setMinimumWidth(300);
            line.setMaximumWidth(700);
            line.setMaximumHeight(3 * line.fontMetrics().lineSpacing());
            const auto layOut = [&](int width) {
                line.resize(width, std::min(line.heightForWidth(width), line.maximumHeight()));
                (void)line.grab();
            };
            shown.push_back(millisecondsOf([&] {
                line.setText(given);
                layOut(700);
            }));
            repaint.push_back(millisecondsOf([&] { (void)line.grab(); }));
            resize.push_back(millisecondsOf([&] { layOut(500); }));
        }
        worstShown = std::max(worstShown, median(shown));
        worstFirst = std::max(worstFirst, shown.front());
        worstRepaint = std::max(worstRepaint, median(repaint));
        worstResize = std::max(worstResize, median(resize));
        std::printf("%-36s %8d %8d %9.3f %9.3f %9.3f %9.3f %9.3f\n", notice.name,
                    static_cast<int>(notice.text.size()), static_cast<int>(given.size()), median(rebuild),
                    median(shown), shown.front(), median(repaint), median(resize));
    }
    std::printf("worst: shows %.3f ms (first showing %.3f ms), repaint %.3f ms, resize %.3f ms\n", worstShown,
                worstFirst, worstRepaint, worstResize);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory of the run: %ld MiB\n", usage.ru_maxrss / 1024);
    return 0;
}
