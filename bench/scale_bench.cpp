// Measures LOAD TOKEN for many phones through the real window (offscreen),
// its relays and Debian's adb, beside adb alone, and ĐÓNG TOOL after it,
// and prints medians:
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
#include <QTableWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adb/adb_runner.h"
#include "adb/bulk_commands.h"
#include "adb/child.h"
#include "common/diagnostics.h"
#include "app/gui_wait.h"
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

// 10, 50, 200 and 500 phones: 200 over as many tokens as real users hold,
// 500 over a few tokens of many phones each.
const Scale kScales[] = {{2, 5}, {10, 5}, {25, 8}, {5, 100}};

// The tool's load of 200 and of 500 phones is to take at most this many
// times what adb alone takes for them, in the same run.
constexpr double kGoalRatio = 1.5;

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

// Median time to start one child the way the adb runner starts adb (until
// the program runs), with what this process holds.
double childStartMilliseconds()
{
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        adb::detail::Child child;
        QElapsedTimer timer;
        timer.start();
        const bool started = child.start(QStringLiteral("/bin/true"), {}, adb::detail::Child::Output::Piped, 5s)
            == adb::detail::Child::Start::Started;
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        child.waitForEnd(5s);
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

// The longest time the GUI thread leaves an event waiting while this
// lives: a thread of its own posts an empty call to the GUI thread every
// few milliseconds and times how long it waits to run.
class GuiStallMeter {
public:
    GuiStallMeter() : m_prober([this] { probe(); }) {}
    ~GuiStallMeter()
    {
        if (m_prober.joinable())
            finish();
    }

    // On the GUI thread, once the work measured has returned: lets the call
    // still waiting run, and gives the longest wait in milliseconds.
    double finish()
    {
        m_stop = true;
        while (!m_proberDone)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        m_prober.join();
        return m_longestMs;
    }

private:
    void probe()
    {
        using Clock = std::chrono::steady_clock;
        while (!m_stop) {
            const auto answered = std::make_shared<std::atomic<bool>>(false);
            const Clock::time_point sent = Clock::now();
            QMetaObject::invokeMethod(qApp, [answered] { *answered = true; }, Qt::QueuedConnection);
            while (!*answered)
                std::this_thread::sleep_for(1ms);
            const double waited =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count() / 1000.0;
            m_longestMs = std::max(m_longestMs.load(), waited);
            std::this_thread::sleep_for(5ms);
        }
        m_proberDone = true;
    }

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_proberDone{false};
    std::atomic<double> m_longestMs{0};
    std::thread m_prober;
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

// adb alone for the same phones, beside the tool: on a new server past its
// start and holding no phone (readyServer, untimed, as before the tool's
// load), `adb start-server` as the tool's first connect runs it, then one
// `adb connect` per phone straight to it, no relay, at most kMaxAdbChildren
// at once as the tool runs them (Debian's adb server takes some 950 clients
// arriving together, but none of 1,000), and the time until adb lists every
// phone as device.
double adbAloneMilliseconds(const load_testing::LoadWorld& world)
{
    if (!world.readyServer())
        return -1;
    const std::string adb = load_testing::kAdb.toStdString();
    QElapsedTimer clock;
    clock.start();
    int status = 0;
    const pid_t server = spawn({adb, "start-server"});
    if (server > 0)
        ::waitpid(server, &status, 0);
    // Each of kMaxAdbChildren threads connects the next phone not yet taken.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < adb::kMaxAdbChildren; ++i) {
        clients.emplace_back([&] {
            for (std::size_t phone = next++; phone < world.phones().size(); phone = next++) {
                const pid_t client = spawn({adb, "connect", world.phones()[phone]});
                int clientStatus = 0;
                if (client > 0)
                    ::waitpid(client, &clientStatus, 0);
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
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
    double childStartMs = -1;  // starting one child as the runner does (posix_spawn) once the phones are up
    double toolProcessorMs = -1;  // processor time of this process (the tool) from the click to all device
    double adbProcessorMs = -1;   // the same of the adb clients and adb's server
    double closeToolMs = -1;  // ĐÓNG TOOL: disconnect every device, end adb (and VORNA) by name
    double closeToolStallMs = -1;  // the GUI thread's longest stall during ĐÓNG TOOL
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
    // A new server that has come up and holds no phone: the first seconds of
    // a new adb server (some 500 ms before it lists the phones it connects)
    // are adb's, and fall on the tool and on adb alone alike otherwise only
    // now and then.
    if (!world.readyServer())
        return figures;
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

    GuiStallMeter stalls;
    QElapsedTimer closing;
    closing.start();
    // ĐÓNG TOOL's steps wait as the window's do (app::waitAnswering).
    if (closeByName) {
        // ĐÓNG TOOL's steps as the program runs them, but for ending this
        // process: nothing here is named VORNA, and this benchmark goes on.
        adb::closeTool(load_testing::kAdb, adb::imageKillCommands(), [] {}, app::waitAnswering);
    } else {
        adb::closeTool(load_testing::kAdb, {}, [] {}, app::waitAnswering);
        world.killServer();
    }
    figures.closeToolMs = millisecondsSince(closing);
    figures.closeToolStallMs = stalls.finish();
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
            std::fprintf(stderr, "usage: in_private_world.sh %s [--rounds N] [--phones 10|50|200|500]\n", argv[0]);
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

    std::printf("scale benchmark: medians of %d rounds on %ld cores; load average at start %s\n", rounds,
                ::sysconf(_SC_NPROCESSORS_ONLN), loadAverage().c_str());
    std::printf("%-7s %-7s %10s %8s %14s %13s %11s %12s %11s %15s %14s %13s %14s %13s %14s %10s\n", "phones",
                "tokens", "lookups ms", "rows ms", "all device ms", "adb alone ms", "tool/alone", "tool CPU ms",
                "adb CPU ms", "child start ms", "threads/phone", "descr./phone", "PSS KiB/phone", "ĐÓNG TOOL ms",
                "ĐÓNG stall ms", "peak adb");
    const double idleChildStartMs = childStartMilliseconds();
    // The goal's scales and their ratios; a scale not run (or not done) misses.
    std::vector<std::pair<int, double>> goalRatios{{200, -1}, {500, -1}};
    double stallAt500 = -1;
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
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round) {
            // adb alone and the tool take turns, so that both meet the same machine.
            const double adbAlone = adbAloneMilliseconds(*world);
            results.push_back(measure(*world, scale, closeByName));
            results.back().adbAloneMs = adbAlone;
            if (!results.back().complete)
                std::fprintf(stderr, "%d phones, round %d: not every phone was a device within %lld s\n",
                             scale.phones(), round + 1, static_cast<long long>(kLoadLimit.count()));
            // Each round's load against the adb alone just before it.
            const double devices = results.back().devicesMs;
            ratios.push_back(devices >= 0 && adbAlone > 0 ? devices / adbAlone : 1e9);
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
        const double ratio = median(ratios) >= 1e9 ? -1 : median(ratios);
        const std::string tokens = std::to_string(scale.tokens) + "x" + std::to_string(scale.phonesPerToken);
        std::printf("%-7d %-7s %10s %8s %14s %13s %11s %12s %11s %15s %14s %13s %14s %13s %14s %10d\n",
                    scale.phones(), tokens.c_str(), shown(column(&Figures::lookupsMs)).c_str(),
                    shown(column(&Figures::rowsMs)).c_str(), shown(column(&Figures::devicesMs)).c_str(),
                    shown(column(&Figures::adbAloneMs)).c_str(), shown(ratio).c_str(),
                    shown(column(&Figures::toolProcessorMs)).c_str(), shown(column(&Figures::adbProcessorMs)).c_str(),
                    shown(column(&Figures::childStartMs)).c_str(),
                    shown(column(&Figures::threadsPerPhone)).c_str(),
                    shown(column(&Figures::descriptorsPerPhone)).c_str(),
                    shown(column(&Figures::pssKibPerPhone)).c_str(), shown(column(&Figures::closeToolMs)).c_str(),
                    shown(column(&Figures::closeToolStallMs)).c_str(), peakAdb);
        std::fflush(stdout);
        for (auto& [phones, goalRatio] : goalRatios) {
            if (phones == scale.phones())
                goalRatio = ratio;
        }
        if (scale.phones() == 500)
            stallAt500 = column(&Figures::closeToolStallMs);
    }
    for (const auto& [phones, ratio] : goalRatios) {
        const bool met = ratio >= 0 && ratio <= kGoalRatio;
        std::printf("goal %-4s %d phones all device within %.1f x adb alone (%s x)\n", met ? "met" : "MISS", phones,
                    kGoalRatio, shown(ratio).c_str());
    }
    std::printf("goal %-4s ĐÓNG TOOL at 500 phones leaves the GUI thread unanswered for at most 1000 ms (%s ms)\n",
                stallAt500 >= 0 && stallAt500 <= 1000 ? "met" : "MISS", shown(stallAt500).c_str());
    std::printf("tool/alone: all device ms over adb alone ms, each round against the adb alone just before it.\n"
                "CPU ms: processor time from the click to all device, of the tool and of adb (one client per\n"
                "phone and the server); a load takes at least their sum / cores. child start ms: one child\n"
                "started as the runner starts adb (posix_spawn), once the phones are up; at most %d adb children\n"
                "run at once, and they start side by side. Before the first load: %s ms. adb alone ms: on a new\n"
                "server past its start, as for the tool's load, one adb connect per phone straight to it, at most\n"
                "%d at once, until all device (each round, just before the tool's). ĐÓNG stall ms: the longest\n"
                "an event posted to the GUI thread every 5 ms waited during ĐÓNG TOOL. peak adb: the most adb\n"
                "clients of the tool at once during one more, untimed load.\n",
                adb::kMaxAdbChildren, shown(idleChildStartMs).c_str(), adb::kMaxAdbChildren);
    std::fflush(stdout);
    // Relays and monitors still run on detached workers; end as the program does.
    std::_Exit(0);
}
