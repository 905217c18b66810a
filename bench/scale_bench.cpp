// Measures LOAD TOKEN for many phones through the real window (offscreen),
// its relays and Debian's adb, and ĐÓNG TOOL after it, and prints medians:
//   tests/e2e/in_private_world.sh build-tests/bench/scale_bench [--rounds N]
// It runs only inside in_private_world.sh: the relays listen on its
// stand-in LAN address, adb's server runs on a private port, and ĐÓNG TOOL
// ends processes by name only where nothing but this run's are visible.
// The service answers at once (a stand-in on loopback); the phones are test
// phones (fake_adbd) on loopback, one process each.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTableWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adb/adb_runner.h"
#include "adb/bulk_commands.h"
#include "common/diagnostics.h"
#include "app/ui_mainwindow.h"
#include "tests/adb/namespace_guard.h"
#include "tests/e2e/load/load_world.h"

#include <fcntl.h>

namespace {

using namespace std::chrono_literals;

struct Scale {
    int tokens;
    int phonesPerToken;
    int phones() const { return tokens * phonesPerToken; }
};

// 10, 50 and 200 phones, the last as many tokens as real users hold.
const Scale kScales[] = {{2, 5}, {10, 5}, {25, 8}};

// A load that is not done within this is reported as not done.
constexpr auto kLoadLimit = 120s;

// What this process holds, read from /proc.
struct Holdings {
    long threads = 0;
    long descriptors = 0;
    long pssKib = 0;
};

long numberAfter(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + key.size());
    }
    return -1;
}

Holdings holdings()
{
    Holdings held;
    held.threads = numberAfter("/proc/self/status", "Threads:");
    held.pssKib = numberAfter("/proc/self/smaps_rollup", "Pss:");
    std::error_code failed;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", failed);
         !failed && it != std::filesystem::directory_iterator(); it.increment(failed))
        ++held.descriptors;
    return held;
}

double seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Processor time used so far by this process (`who` RUSAGE_SELF) or by the
// children it has reaped (RUSAGE_CHILDREN: every adb client), in seconds.
double processorSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Calls `use` with the fields after the name (the state first) of every
// running process named adb.
template <typename Use>
void forEachAdbProcess(Use use)
{
    std::error_code failed;
    for (auto it = std::filesystem::directory_iterator("/proc", failed);
         !failed && it != std::filesystem::directory_iterator(); it.increment(failed)) {
        std::ifstream in(it->path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(adb)") == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        use(fields);
    }
}

// Processor time of the running adb servers (adb's daemon is nobody's child
// here), in seconds. Inside the private PID namespace these are this run's.
double adbServerProcessorSeconds()
{
    double total = 0;
    forEachAdbProcess([&total](std::istringstream& fields) {
        // State is the 3rd field, utime the 14th, stime the 15th.
        std::string field;
        double ticks = 0;
        for (int index = 3; fields >> field && index <= 15; ++index) {
            if (index >= 14)
                ticks += std::atof(field.c_str());
        }
        total += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    });
    return total;
}

// Median time to start one child the way the adb runner starts adb
// (QProcess::start until the program runs), with what this process holds.
double childStartMilliseconds()
{
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        QProcess child;
        QElapsedTimer timer;
        timer.start();
        child.start(QStringLiteral("/bin/true"), {}, QIODevice::ReadOnly);
        const bool started = child.waitForStarted(5000);
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        child.waitForFinished(5000);
        if (started)
            times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    return times.empty() ? -1 : times[times.size() / 2];
}

// adb clients of this process running now: processes named adb whose
// parent is this process (adb's server has left its starter behind).
int adbChildrenNow()
{
    const std::string self = std::to_string(::getpid());
    int count = 0;
    forEachAdbProcess([&](std::istringstream& fields) {
        // The state, then the parent's id.
        std::string state, parent;
        fields >> state >> parent;
        count += parent == self ? 1 : 0;
    });
    return count;
}

// Notes the most adb clients of this process running at once, looking every
// few milliseconds on a thread of its own, while it lives.
class AdbChildrenPeak {
public:
    AdbChildrenPeak()
        : m_watcher([this] {
              while (!m_stop) {
                  m_peak = std::max(m_peak.load(), adbChildrenNow());
                  std::this_thread::sleep_for(2ms);
              }
          })
    {
    }
    ~AdbChildrenPeak()
    {
        m_stop = true;
        m_watcher.join();
    }
    int peak() const { return m_peak; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_peak{0};
    std::thread m_watcher;
};

// Starts `arguments` (argv[0] first) without copying this process (posix_spawn)
// and returns its id; -1 when it did not start.
pid_t spawn(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// adb alone for the same phones, beside the tool: a new server
// (`adb start-server`), then one `adb connect` per phone straight to it, no
// relay, all at once, and the time until adb lists every phone as device.
double adbAloneMilliseconds(const load_testing::LoadWorld& world)
{
    world.killServer();
    const std::string adb = load_testing::kAdb.toStdString();
    QElapsedTimer clock;
    clock.start();
    int status = 0;
    const pid_t server = spawn({adb, "start-server"});
    if (server > 0)
        ::waitpid(server, &status, 0);
    std::vector<pid_t> clients;
    for (const std::string& phone : world.phones())
        clients.push_back(spawn({adb, "connect", phone}));
    for (const pid_t client : clients) {
        if (client > 0)
            ::waitpid(client, &status, 0);
    }
    if (!load_testing::waitUntilAllDevice(world.phones(), kLoadLimit).empty())
        return -1;
    const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    world.killServer();
    return ms;
}

struct Figures {
    double lookupsMs = -1;    // LOAD TOKEN's lookups, on the GUI thread
    double rowsMs = -1;       // from the click until every row is listed
    double devicesMs = -1;    // from the click until adb lists every phone as device
    double threadsPerPhone = -1;
    double descriptorsPerPhone = -1;
    double pssKibPerPhone = -1;
    double childStartMs = -1;  // starting one child (QProcess: fork and exec) once the phones are up
    double toolProcessorMs = -1;  // processor time of this process (the tool) from the click to all device
    double adbProcessorMs = -1;   // the same of the adb clients and adb's server
    double closeToolMs = -1;  // ĐÓNG TOOL: disconnect every device, end adb (and VORNA) by name
    double adbAloneMs = -1;   // adb alone connecting the same phones, beside the tool's round
    bool complete = false;
};

double millisecondsSince(const QElapsedTimer& timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

// Threads still starting or ending (connect workers, pairing workers) leave
// the count within a few hundred milliseconds; waits until it holds still.
Holdings settledHoldings()
{
    Holdings last = holdings();
    for (int i = 0; i < 40; ++i) {
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < 100)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const Holdings now = holdings();
        if (now.threads == last.threads && now.descriptors == last.descriptors)
            return now;
        last = now;
    }
    return last;
}

Figures measure(const load_testing::LoadWorld& world, const Scale& scale, bool closeByName)
{
    Figures figures;
    world.killServer();
    Ui_MainWindow* window = load_testing::makeWindow(world);
    const Holdings before = settledHoldings();

    const double toolBefore = processorSeconds(RUSAGE_SELF);
    const double clientsBefore = processorSeconds(RUSAGE_CHILDREN);
    QElapsedTimer click;
    click.start();
    window->SetWord();
    figures.lookupsMs = millisecondsSince(click);
    while (window->tableWidget->rowCount() < scale.phones() && click.elapsed() < kLoadLimit.count() * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (window->tableWidget->rowCount() < scale.phones())
        return figures;
    figures.rowsMs = millisecondsSince(click);
    const std::vector<std::string> endpoints = load_testing::tableEndpoints(*window);
    if (!load_testing::waitUntilAllDevice(endpoints, kLoadLimit).empty())
        return figures;
    figures.devicesMs = millisecondsSince(click);
    figures.toolProcessorMs = (processorSeconds(RUSAGE_SELF) - toolBefore) * 1000;
    figures.adbProcessorMs =
        (processorSeconds(RUSAGE_CHILDREN) - clientsBefore + adbServerProcessorSeconds()) * 1000;

    const Holdings after = settledHoldings();
    figures.threadsPerPhone = static_cast<double>(after.threads - before.threads) / scale.phones();
    figures.descriptorsPerPhone = static_cast<double>(after.descriptors - before.descriptors) / scale.phones();
    figures.pssKibPerPhone = static_cast<double>(after.pssKib - before.pssKib) / scale.phones();

    figures.childStartMs = childStartMilliseconds();

    QElapsedTimer closing;
    closing.start();
    if (closeByName) {
        // ĐÓNG TOOL's steps as the program runs them, but for ending this
        // process: nothing here is named VORNA, and this benchmark goes on.
        adb::closeTool(load_testing::kAdb, adb::imageKillCommands(), [] {});
    } else {
        adb::closeTool(load_testing::kAdb, {}, [] {});
        world.killServer();
    }
    figures.closeToolMs = millisecondsSince(closing);
    figures.complete = true;
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

std::string shown(double value)
{
    if (value < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : "%.2f", value);
    return text;
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    int rounds = 3;
    int onlyPhones = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (flag == "--phones" && i + 1 < argc) {
            onlyPhones = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: in_private_world.sh %s [--rounds N] [--phones 10|50|200]\n", argv[0]);
            return 2;
        }
    }
    // The tool's diagnostics (adb's output, relay lines) would bury the table.
    common::setDiagnosticSink([](std::string_view) {});
    if (!load_testing::lanAddress()) {
        std::fprintf(stderr, "run it inside tests/e2e/in_private_world.sh\n");
        return 2;
    }
    // Ending adb by name only where this run's processes are all there is.
    const bool closeByName =
        adb_testing::insidePrivatePidNamespace(qEnvironmentVariable("VORNA_OUTER_PID_NAMESPACE").toStdString());
    if (!closeByName)
        std::printf("not in a private PID namespace: ĐÓNG TOOL measured without its kills by name\n");

    std::printf("scale benchmark: medians of %d rounds; load average at start %s\n", rounds, loadAverage().c_str());
    std::printf("%-7s %-7s %10s %8s %14s %13s %12s %11s %15s %14s %13s %14s %13s %10s\n", "phones", "tokens",
                "lookups ms", "rows ms", "all device ms", "adb alone ms", "tool CPU ms", "adb CPU ms", "child start ms",
                "threads/phone", "descr./phone", "PSS KiB/phone", "ĐÓNG TOOL ms", "peak adb");
    const double idleChildStartMs = childStartMilliseconds();
    double devicesAt200 = -1;
    for (const Scale& scale : kScales) {
        if (onlyPhones > 0 && scale.phones() != onlyPhones)
            continue;
        std::string why;
        const auto world = load_testing::LoadWorld::start(scale.tokens, scale.phonesPerToken, why);
        if (!world) {
            std::fprintf(stderr, "%d phones: %s\n", scale.phones(), why.c_str());
            return 1;
        }
        std::vector<Figures> results;
        for (int round = 0; round < rounds; ++round) {
            // adb alone and the tool take turns, so that both meet the same machine.
            const double adbAlone = adbAloneMilliseconds(*world);
            results.push_back(measure(*world, scale, closeByName));
            results.back().adbAloneMs = adbAlone;
            if (!results.back().complete)
                std::fprintf(stderr, "%d phones, round %d: not every phone was a device within %lld s\n",
                             scale.phones(), round + 1, static_cast<long long>(kLoadLimit.count()));
        }
        // One more load, untimed, with a watcher counting the adb clients
        // at once (the looking costs processor time the timed rounds keep).
        int peakAdb = -1;
        {
            const AdbChildrenPeak watcher;
            if (measure(*world, scale, closeByName).complete)
                peakAdb = watcher.peak();
        }
        const auto column = [&](double Figures::*field) {
            std::vector<double> values;
            for (const Figures& figures : results)
                values.push_back(figures.*field);
            return median(values);
        };
        const std::string tokens = std::to_string(scale.tokens) + "x" + std::to_string(scale.phonesPerToken);
        std::printf("%-7d %-7s %10s %8s %14s %13s %12s %11s %15s %14s %13s %14s %13s %10d\n",
                    scale.phones(), tokens.c_str(), shown(column(&Figures::lookupsMs)).c_str(),
                    shown(column(&Figures::rowsMs)).c_str(), shown(column(&Figures::devicesMs)).c_str(),
                    shown(column(&Figures::adbAloneMs)).c_str(),
                    shown(column(&Figures::toolProcessorMs)).c_str(), shown(column(&Figures::adbProcessorMs)).c_str(),
                    shown(column(&Figures::childStartMs)).c_str(),
                    shown(column(&Figures::threadsPerPhone)).c_str(),
                    shown(column(&Figures::descriptorsPerPhone)).c_str(),
                    shown(column(&Figures::pssKibPerPhone)).c_str(), shown(column(&Figures::closeToolMs)).c_str(),
                    peakAdb);
        std::fflush(stdout);
        if (scale.phones() == 200)
            devicesAt200 = column(&Figures::devicesMs);
    }
    const bool met = devicesAt200 >= 0 && devicesAt200 <= 3000;
    std::printf("goal %-4s 200 phones over 25 tokens all device within 3000 ms of LOAD TOKEN\n", met ? "met" : "MISS");
    std::printf("CPU ms: processor time from the click to all device, of the tool and of adb (one client per\n"
                "phone and the server); on %ld cores a load takes at least their sum / cores. child start ms: one\n"
                "child started as adb is (QProcess: fork and exec), once the phones are up; at most 32 adb\n"
                "children run at once, and they start side by side. Before the first load: %s ms. adb alone ms: a new server,\n"
                "then one adb connect per phone straight to it, all at once, until all device (each round,\n"
                "just before the tool's). peak adb: the most adb clients of the tool at once during one more,\n"
                "untimed load.\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), shown(idleChildStartMs).c_str());
    std::fflush(stdout);
    // Relays and monitors still run on detached workers; end as the program does.
    std::_Exit(0);
}
