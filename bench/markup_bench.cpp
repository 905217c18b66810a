// Measures what the notice line costs for hostile and normal notices: the
// rebuild of the markup, and Qt's work to show what the rebuild gives a
// label set up as the notice line is (word wrap, the line's width, three
// lines high, offscreen): setting the text, laying it out and painting it.
// Prints the median of each over the rounds, and the size of what Qt is
// given.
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

    std::printf("%-36s %12s %12s %14s %14s\n", "notice", "markup (ch)", "Qt gets (ch)", "rebuild (ms)",
                "Qt shows (ms)");
    for (const Notice& notice : notices()) {
        QString given;
        std::vector<double> rebuild;
        std::vector<double> shown;
        for (int round = 0; round < rounds; ++round) {
            rebuild.push_back(millisecondsOf([&] { given = app::rebuildMarkup(notice.text); }));
            // The notice line: its width in the window, three lines high.
            QLabel line;
            line.setStyleSheet(QStringLiteral("color:red;\nfont:bold;"));
            line.setTextFormat(Qt::AutoText);
            line.setWordWrap(true);
            line.setFixedWidth(700);
            line.setMaximumHeight(3 * line.fontMetrics().lineSpacing());
            shown.push_back(millisecondsOf([&] {
                line.setText(given);
                line.resize(700, std::min(line.heightForWidth(700), line.maximumHeight()));
                (void)line.grab();
            }));
        }
        std::printf("%-36s %12d %12d %14.3f %14.3f\n", notice.name, static_cast<int>(notice.text.size()),
                    static_cast<int>(given.size()), median(rebuild), median(shown));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory of the run: %ld MiB\n", usage.ru_maxrss / 1024);
    return 0;
}
