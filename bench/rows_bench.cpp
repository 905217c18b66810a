// Measures how the window takes many rows at once: two workers post 200,
// 1,000 and 2,000 rows (half each) into the device table of a real window
// (offscreen), as two proxy workers of tokens renting that many phones do,
// while a 1 ms timer on the GUI thread notes how long the event loop went
// without turning. Prints, per count, the median over the rounds of the
// longest stall of the GUI thread and of the time from the first post until
// every row is listed:
//   build-tests/bench/rows_bench [--rounds N]

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/ui_mainwindow.h"
#include "common/diagnostics.h"

namespace {

constexpr int kCounts[] = {200, 1000, 2000};
constexpr int kWorkers = 2;
// A count not listed within this is reported as not done.
constexpr qint64 kLimitMs = 600 * 1000;

struct Figures {
    double longestStallMs = -1;
    double totalMs = -1;
};

// A window as the program builds it, whose monitors ask a closed loopback
// port once and then sleep.
Ui_MainWindow* makeWindow(const QString& programDir)
{
    Environment environment;
    environment.programDir = programDir;
    environment.adbProgram = programDir + QStringLiteral("/ADB/adb");
    environment.serviceAddress = QStringLiteral("http://127.0.0.1:9/");
    environment.supportAddress = QUrl(QStringLiteral("http://127.0.0.1:9/"));
    environment.sleep = [](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::hours(24)); };
    environment.lanAddress = [] { return std::optional<std::string>("127.0.0.2"); };
    auto* ui = new Ui_MainWindow(environment);
    auto* window = new QMainWindow;
    ui->setupUi(window);
    window->show();
    return ui;
}

Figures measure(int count, unsigned seed)
{
    QTemporaryDir programDir;
    Ui_MainWindow* ui = makeWindow(programDir.path());
    QTableWidget* table = ui->tableWidget;
    QApplication::processEvents();

    // Device names in no particular order, so that rows land all over the table.
    std::vector<int> ids(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        ids[static_cast<std::size_t>(i)] = i;
    std::shuffle(ids.begin(), ids.end(), std::mt19937(seed));

    Figures figures;
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    QTimer heartbeat;
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longestGap = std::max(longestGap, now - lastTick);
        lastTick = now;
    });
    clock.start();
    heartbeat.start();
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = w; i < count; i += kWorkers) {
                const int id = ids[static_cast<std::size_t>(i)];
                ui->threAdRow(QStringLiteral("SM-G%1-Android 11-%2").arg(id % 97).arg(id),
                              QStringLiteral("127.0.0.2:%1").arg(20000 + id),
                              QStringLiteral("2030-%1-%2").arg(1 + id % 12).arg(1 + id % 28),
                              QStringLiteral("1"));
            }
        });
    }
    while (table->rowCount() < count && clock.elapsed() < kLimitMs)
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    const qint64 done = clock.nsecsElapsed();
    // The pass that listed the last rows counts as a stall too.
    longestGap = std::max(longestGap, done - lastTick);
    heartbeat.stop();
    for (std::thread& worker : workers)
        worker.join();
    if (table->rowCount() < count)
        return figures;
    figures.totalMs = static_cast<double>(done) / 1e6;
    figures.longestStallMs = static_cast<double>(longestGap) / 1e6;
    table->window()->hide();
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    common::setDiagnosticSink([](std::string_view) {});
    std::printf("rows from %d workers into the device table: medians of %d rounds\n", kWorkers, rounds);
    std::printf("%-6s %18s %10s\n", "rows", "longest stall ms", "total ms");
    for (const int count : kCounts) {
        std::vector<double> stalls;
        std::vector<double> totals;
        for (int round = 0; round < rounds; ++round) {
            const Figures figures = measure(count, static_cast<unsigned>(round + 1));
            if (figures.totalMs < 0)
                std::fprintf(stderr, "%d rows, round %d: not every row listed within %lld s\n", count, round + 1,
                             static_cast<long long>(kLimitMs / 1000));
            stalls.push_back(figures.longestStallMs);
            totals.push_back(figures.totalMs);
        }
        std::printf("%-6d %18.1f %10.1f\n", count, median(stalls), median(totals));
        std::fflush(stdout);
    }
    std::fflush(stdout);
    // The windows' monitors still run on detached workers; end as the program does.
    std::_Exit(0);
}
