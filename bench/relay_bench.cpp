// Measures the relay against the direct loopback path, and against socat
// when it is installed, in one run of interleaved rounds, and prints medians
// and ratios:
//   relay_bench [--rounds N] [--bulk-mib N] [--quick]
// Everything runs on loopback: a target server on 127.0.0.1, relay_runner
// (beside this program) listening on 127.0.0.2, socat on 127.0.0.3.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/free_port.h"
#include "relay/socket.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using relay::Socket;

const std::string kTargetAddress = "127.0.0.1";
const std::string kRelayAddress = "127.0.0.2";
const std::string kSocatAddress = "127.0.0.3";

struct Settings {
    int rounds = 5;
    std::size_t bulkBytes = 256u << 20;
    int pingTrips = 2000;
    int bigTrips = 200;
    int setups = 200;
    int concurrentPairs = 100;
    std::size_t concurrentBytes = 4u << 20;
    int idlePairs = 100;
};

// ---- seeded data -------------------------------------------------------

// The data every transfer carries: one seeded random block, read from a
// per-connection offset and wrapped around, so that any lost, doubled or
// reordered byte shows up when it is compared.
class Pattern {
public:
    static const Pattern& instance()
    {
        static const Pattern pattern;
        return pattern;
    }

    // Calls `piece(pointer, size)` for the `size` bytes starting at `position`.
    template <typename Piece>
    bool forEach(std::size_t position, std::size_t size, Piece piece) const
    {
        while (size > 0) {
            const std::size_t at = position % m_block.size();
            const std::size_t run = std::min(size, m_block.size() - at);
            if (!piece(m_block.data() + at, run))
                return false;
            position += run;
            size -= run;
        }
        return true;
    }

    bool matches(std::size_t position, const char* data, std::size_t size) const
    {
        return forEach(position, size, [&](const char* expected, std::size_t run) {
            const bool same = std::memcmp(expected, data, run) == 0;
            data += run;
            return same;
        });
    }

private:
    Pattern() : m_block((1u << 20) + 7, '\0')
    {
        std::mt19937 engine(20240611);
        for (char& byte : m_block)
            byte = static_cast<char>(engine() & 0xff);
    }

    std::string m_block;
};

bool sendPattern(Socket& socket, std::size_t position, std::size_t size)
{
    return Pattern::instance().forEach(position, size, [&](const char* data, std::size_t run) {
        auto failed = socket.sendAll(data, run);
        if (failed)
            std::fprintf(stderr, "send at %zu+%zu: %s\n", position, size, failed->description.c_str());
        return !failed;
    });
}

bool receiveExactly(Socket& socket, char* buffer, std::size_t size)
{
    while (size > 0) {
        auto got = socket.receive(buffer, size);
        if (!got || got.value() == 0)
            return false;
        buffer += got.value();
        size -= got.value();
    }
    return true;
}

// Receives `size` bytes and compares them with the pattern from `position`.
bool receivePattern(Socket& socket, std::size_t position, std::size_t size)
{
    std::vector<char> buffer(65536);
    bool same = true;
    while (size > 0) {
        auto got = socket.receive(buffer.data(), std::min(buffer.size(), size));
        if (!got || got.value() == 0)
            return false;
        same = Pattern::instance().matches(position, buffer.data(), got.value()) && same;
        position += got.value();
        size -= got.value();
    }
    return same;
}

// ---- target server -----------------------------------------------------

// The remote end: thread per connection. The first byte picks the mode:
//   'M' + u32 size: echoes whole messages of `size` bytes only (all that
//                   have arrived at once), as adb answers a message once
//                   all of it is there;
//   'S' + u64 size + u64 position: takes `size` pattern bytes, checks them
//                   and answers 'K' (all equal) or 'X'.
class TargetServer {
public:
    TargetServer()
    {
        auto opened = Socket::openTcp();
        if (!opened || opened.value().bind(kTargetAddress, 0) || opened.value().listen(256)) {
            std::fprintf(stderr, "cannot open the target server\n");
            std::exit(1);
        }
        m_listener = std::move(opened.value());
        m_port = m_listener.localEndpoint().value().port;
        std::thread([this] { acceptLoop(); }).detach();
    }

    std::uint16_t port() const { return m_port; }

private:
    void acceptLoop()
    {
        for (;;) {
            auto accepted = m_listener.accept();
            if (!accepted)
                continue;
            auto connection = std::make_shared<Socket>(std::move(accepted.value().socket));
            connection->setNoDelay();
            std::thread([connection] { serveConnection(*connection); }).detach();
        }
    }

    static void serveConnection(Socket& connection)
    {
        char mode = 0;
        if (!receiveExactly(connection, &mode, 1))
            return;
        if (mode == 'M') {
            std::uint32_t size = 0;
            if (!receiveExactly(connection, reinterpret_cast<char*>(&size), sizeof size) || size == 0)
                return;
            // Answers every whole number of messages that has arrived.
            std::vector<char> buffer(std::max<std::size_t>(size, 65536) + size);
            std::size_t pending = 0;
            for (;;) {
                auto got = connection.receive(buffer.data() + pending, buffer.size() - pending);
                if (!got || got.value() == 0)
                    return;
                pending += got.value();
                const std::size_t whole = pending - pending % size;
                if (whole > 0 && connection.sendAll(buffer.data(), whole))
                    return;
                std::memmove(buffer.data(), buffer.data() + whole, pending - whole);
                pending -= whole;
            }
        } else if (mode == 'S') {
            std::uint64_t header[2] = {};
            if (!receiveExactly(connection, reinterpret_cast<char*>(header), sizeof header))
                return;
            const char verdict = receivePattern(connection, header[1], header[0]) ? 'K' : 'X';
            connection.sendAll(&verdict, 1);
            char rest;
            connection.receive(&rest, 1);  // until the client goes
        }
    }

    Socket m_listener;
    std::uint16_t m_port = 0;
};

// ---- paths under test --------------------------------------------------

struct ProcessStats {
    long threads = 0;  // threads of the process, plus processes it forked
    long pssKib = 0;
    long fds = 0;
};

long readNumberAfter(const std::string& file, const std::string& key)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + key.size());
    }
    return 0;
}

std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", failed)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string all;
        std::getline(stat, all);
        const auto close = all.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(all.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z')
            children.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
    return children;
}

ProcessStats statsOf(pid_t pid)
{
    ProcessStats stats;
    std::vector<pid_t> all{pid};
    for (pid_t child : childrenOf(pid))
        all.push_back(child);
    for (pid_t one : all) {
        const std::string base = "/proc/" + std::to_string(one);
        stats.threads += readNumberAfter(base + "/status", "Threads:");
        stats.pssKib += readNumberAfter(base + "/smaps_rollup", "Pss:");
        std::error_code failed;
        for (std::filesystem::directory_iterator it(base + "/fd", failed), end; !failed && it != end;
             it.increment(failed))
            ++stats.fds;
    }
    return stats;
}

struct Path {
    std::string name;
    std::string address;
    std::uint16_t port = 0;
    pid_t process = 0;  // 0 for the direct path
};

pid_t spawn(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // One line per connection from the relay: out of the way, but written.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : 0;
}

bool waitListening(const std::string& address, std::uint16_t port)
{
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        auto socket = Socket::openTcp();
        if (socket && !socket.value().connect(address, port))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::optional<std::string> findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// ---- measurements ------------------------------------------------------

Socket connectTo(const Path& path)
{
    auto socket = Socket::openTcp();
    if (!socket || socket.value().connect(path.address, path.port))
        return Socket();
    socket.value().setNoDelay();
    return std::move(socket.value());
}

bool startMessages(Socket& socket, std::uint32_t size)
{
    char header[5] = {'M'};
    std::memcpy(header + 1, &size, sizeof size);
    return !socket.sendAll(header, sizeof header);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Everything one round measured on one path; a negative figure is a failure.
struct Figures {
    double bulkMibPerSecond = -1;
    double pingMicroseconds = -1;
    double twoWriteMicroseconds = -1;
    double bigMicroseconds = -1;
    double setupMicroseconds = -1;
    double concurrentMibPerSecond = -1;
    int concurrentExact = 0;
    double idleThreadsPerPair = -1;
    double idleKibPerPair = -1;
    long leftThreads = -1;
    long leftFds = -1;
};

double measureBulk(const Path& path, std::size_t bytes)
{
    Socket socket = connectTo(path);
    const std::uint64_t header[2] = {bytes, 12345};
    if (!socket.isOpen() || socket.sendAll("S", 1)
        || socket.sendAll(reinterpret_cast<const char*>(header), sizeof header))
        return -1;
    const auto start = Clock::now();
    char verdict = 0;
    if (!sendPattern(socket, 12345, bytes) || !receiveExactly(socket, &verdict, 1) || verdict != 'K')
        return -1;
    const double seconds = microsecondsSince(start) / 1e6;
    return static_cast<double>(bytes) / (1 << 20) / seconds;
}

// Median round trip of `trips` messages, each written in `writes` parts.
double measureRoundTrip(const Path& path, const std::vector<std::size_t>& writes, int trips)
{
    std::size_t total = 0;
    for (std::size_t size : writes)
        total += size;
    Socket socket = connectTo(path);
    if (!socket.isOpen() || !startMessages(socket, static_cast<std::uint32_t>(total)))
        return -1;
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(trips));
    std::vector<char> reply(total);
    for (int trip = 0; trip < trips; ++trip) {
        const std::size_t position = static_cast<std::size_t>(trip) * 131;
        const auto start = Clock::now();
        std::size_t offset = 0;
        for (std::size_t size : writes) {
            if (!sendPattern(socket, position + offset, size))
                return -1;
            offset += size;
        }
        if (!receiveExactly(socket, reply.data(), total) || !Pattern::instance().matches(position, reply.data(), total))
            return -1;
        times.push_back(microsecondsSince(start));
    }
    return median(times);
}

double measureSetup(const Path& path, int setups)
{
    std::vector<double> times;
    for (int i = 0; i < setups; ++i) {
        const auto start = Clock::now();
        Socket socket = connectTo(path);
        char echoed = 0;
        if (!socket.isOpen() || !startMessages(socket, 1) || socket.sendAll("x", 1)
            || !receiveExactly(socket, &echoed, 1) || echoed != 'x')
            return -1;
        times.push_back(microsecondsSince(start));
    }
    return median(times);
}

// Aggregate throughput (both directions) of `pairs` connections each moving
// `bytes` each way at once; `exact` counts the pairs whose bytes all came
// back equal. The pairs are connected one after another first: a burst of
// connects overflows a listener's backlog of 5, and the kernel then answers
// with SYN cookies and resets some of the connections; that would measure
// the kernel's SYN handling instead of the transfer.
double measureConcurrent(const Path& path, int pairs, std::size_t bytes, int& exact)
{
    std::vector<Socket> sockets;
    for (int pair = 0; pair < pairs; ++pair) {
        Socket socket = connectTo(path);
        char echoed = 0;
        // Waiting for the echo keeps the connects from outrunning the accepts.
        if (!socket.isOpen() || !startMessages(socket, 1) || socket.sendAll("c", 1)
            || !receiveExactly(socket, &echoed, 1)) {
            std::fprintf(stderr, "%s pair %d: no connection\n", path.name.c_str(), pair);
            exact = 0;
            return -1;
        }
        sockets.push_back(std::move(socket));
    }
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int pair = 0; pair < pairs; ++pair) {
        clients.emplace_back([&, pair] {
            Socket& socket = sockets[static_cast<std::size_t>(pair)];
            const std::size_t position = static_cast<std::size_t>(pair) * 7919;
            bool sent = false;
            std::thread writer([&] { sent = sendPattern(socket, position, bytes); });
            const bool same = receivePattern(socket, position, bytes);
            writer.join();
            if (same && sent)
                ++good;
            else
                std::fprintf(stderr, "%s pair %d: %s\n", path.name.c_str(), pair,
                             sent ? "bytes differ or came short" : "send failed");
        });
    }
    for (std::thread& client : clients)
        client.join();
    const double seconds = microsecondsSince(start) / 1e6;
    exact = good;
    return 2.0 * pairs * static_cast<double>(bytes) / (1 << 20) / seconds;
}

void waitSettled(pid_t process, const ProcessStats& baseline)
{
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        const ProcessStats now = statsOf(process);
        if (now.threads <= baseline.threads && now.fds <= baseline.fds)
            return;
        std::this_thread::sleep_for(20ms);
    }
}

void measureIdle(const Path& path, int pairs, Figures& figures)
{
    if (path.process == 0)
        return;
    // Earlier phases' pairs may still be ending: start from the process at rest.
    waitSettled(path.process, ProcessStats{1, 0, 1 << 30});
    const ProcessStats before = statsOf(path.process);
    std::vector<Socket> open;
    for (int i = 0; i < pairs; ++i) {
        Socket socket = connectTo(path);
        char echoed = 0;
        if (!socket.isOpen() || !startMessages(socket, 1) || socket.sendAll("i", 1)
            || !receiveExactly(socket, &echoed, 1))
            return;
        open.push_back(std::move(socket));
    }
    std::this_thread::sleep_for(200ms);
    const ProcessStats idle = statsOf(path.process);
    figures.idleThreadsPerPair = static_cast<double>(idle.threads - before.threads) / pairs;
    figures.idleKibPerPair = static_cast<double>(idle.pssKib - before.pssKib) / pairs;
    open.clear();
    waitSettled(path.process, before);
    const ProcessStats after = statsOf(path.process);
    figures.leftThreads = after.threads - before.threads;
    figures.leftFds = after.fds - before.fds;
}

Figures measureRound(const Path& path, const Settings& settings)
{
    Figures figures;
    auto phase = [&, last = Clock::now()](const char* name) mutable {
        std::fprintf(stderr, "  %s %s: %.0f ms\n", path.name.c_str(), name, microsecondsSince(last) / 1000);
        last = Clock::now();
    };
    figures.bulkMibPerSecond = measureBulk(path, settings.bulkBytes);
    phase("bulk");
    figures.pingMicroseconds = measureRoundTrip(path, {64}, settings.pingTrips);
    figures.twoWriteMicroseconds = measureRoundTrip(path, {24, 40}, settings.pingTrips);
    figures.bigMicroseconds = measureRoundTrip(path, {65536}, settings.bigTrips);
    phase("round trips");
    figures.setupMicroseconds = measureSetup(path, settings.setups);
    phase("setup");
    figures.concurrentMibPerSecond =
        measureConcurrent(path, settings.concurrentPairs, settings.concurrentBytes, figures.concurrentExact);
    phase("concurrent");
    measureIdle(path, settings.idlePairs, figures);
    phase("idle");
    return figures;
}

// ---- report ------------------------------------------------------------

struct Metric {
    const char* name;
    const char* unit;
    std::function<double(const Figures&)> value;
};

std::string show(double value)
{
    if (value < 0)
        return "FAIL";
    char text[32];
    std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : "%.3f", value);
    return text;
}

struct Goal {
    const char* text;
    bool met;
};

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--rounds" && i + 1 < argc) {
            settings.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (flag == "--bulk-mib" && i + 1 < argc) {
            settings.bulkBytes = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i]))) << 20;
        } else if (flag == "--quick") {
            settings.rounds = 1;
            settings.bulkBytes = 32u << 20;
            settings.pingTrips = 200;
            settings.bigTrips = 20;
            settings.setups = 20;
            settings.concurrentPairs = 20;
            settings.concurrentBytes = 1u << 20;
            settings.idlePairs = 20;
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--bulk-mib N] [--quick]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);

    TargetServer target;
    std::vector<Path> paths{{"direct", kTargetAddress, target.port(), 0}};

    const std::string runner = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "relay_runner").string();
    auto relayPort = relay::find_free_port(kRelayAddress);
    if (!relayPort) {
        std::fprintf(stderr, "no port for the relay: %s\n", relayPort.error().description.c_str());
        return 1;
    }
    const pid_t relayProcess = spawn({runner, kRelayAddress, std::to_string(relayPort.value()), kTargetAddress,
                                      std::to_string(target.port())});
    if (relayProcess == 0 || !waitListening(kRelayAddress, relayPort.value())) {
        std::fprintf(stderr, "relay_runner did not start (%s)\n", runner.c_str());
        return 1;
    }
    paths.push_back({"relay", kRelayAddress, relayPort.value(), relayProcess});

    if (const auto socat = findProgram("socat")) {
        auto socatPort = relay::find_free_port(kSocatAddress);
        // socat gets the same small-packet setting as the relay (nodelay on
        // both sides), so the comparison is between the two designs only.
        const pid_t socatProcess =
            socatPort ? spawn({*socat,
                               "TCP4-LISTEN:" + std::to_string(socatPort.value()) + ",bind=" + kSocatAddress
                                   + ",reuseaddr,fork,nodelay",
                               "TCP4:" + kTargetAddress + ":" + std::to_string(target.port()) + ",nodelay"})
                      : 0;
        if (socatProcess != 0 && waitListening(kSocatAddress, socatPort.value()))
            paths.push_back({"socat", kSocatAddress, socatPort.value(), socatProcess});
        else
            std::fprintf(stderr, "socat did not start; measuring without it\n");
    } else {
        std::printf("socat not installed; measuring without it\n");
    }

    std::map<std::string, std::vector<Figures>> results;
    for (int round = 0; round < settings.rounds; ++round) {
        for (const Path& path : paths) {
            std::fprintf(stderr, "round %d/%d: %s\n", round + 1, settings.rounds, path.name.c_str());
            results[path.name].push_back(measureRound(path, settings));
        }
    }

    const std::vector<Metric> metrics{
        {"bulk one way", "MiB/s", [](const Figures& f) { return f.bulkMibPerSecond; }},
        {"64 B round trip", "us", [](const Figures& f) { return f.pingMicroseconds; }},
        {"24+40 B round trip", "us", [](const Figures& f) { return f.twoWriteMicroseconds; }},
        {"64 KiB round trip", "us", [](const Figures& f) { return f.bigMicroseconds; }},
        {"connection setup", "us", [](const Figures& f) { return f.setupMicroseconds; }},
        {"concurrent pairs", "MiB/s", [](const Figures& f) { return f.concurrentMibPerSecond; }},
        {"idle threads/pair", "", [](const Figures& f) { return f.idleThreadsPerPair; }},
        {"idle memory/pair", "KiB", [](const Figures& f) { return f.idleKibPerPair; }},
    };
    auto medianOf = [&](const std::string& path, const Metric& metric) {
        std::vector<double> values;
        for (const Figures& figures : results[path]) {
            const double value = metric.value(figures);
            if (value < 0)
                return -1.0;
            values.push_back(value);
        }
        return median(values);
    };
    const bool haveSocat = results.count("socat") > 0;

    std::printf("relay benchmark: medians of %d interleaved rounds; bulk %zu MiB, %d round trips, "
                "%d concurrent pairs x %zu MiB each way, %d idle pairs\n",
                settings.rounds, settings.bulkBytes >> 20, settings.pingTrips, settings.concurrentPairs,
                settings.concurrentBytes >> 20, settings.idlePairs);
    std::printf("%-20s %-6s %10s %10s %10s %12s %12s\n", "metric", "unit", "direct", "relay", "socat",
                "relay/direct", "relay/socat");
    std::map<std::string, double> relayFigure, directFigure, socatFigure;
    for (const Metric& metric : metrics) {
        const double direct = medianOf("direct", metric);
        const double relayed = medianOf("relay", metric);
        const double socat = haveSocat ? medianOf("socat", metric) : -1;
        const bool perPair = std::string(metric.name).rfind("idle", 0) == 0;
        relayFigure[metric.name] = relayed;
        directFigure[metric.name] = direct;
        socatFigure[metric.name] = socat;
        auto ratio = [](double a, double b) { return a >= 0 && b > 0 ? show(a / b) : std::string("-"); };
        std::printf("%-20s %-6s %10s %10s %10s %12s %12s\n", metric.name, metric.unit,
                    perPair ? "-" : show(direct).c_str(), show(relayed).c_str(),
                    haveSocat ? show(socat).c_str() : "-", perPair ? "-" : ratio(relayed, direct).c_str(),
                    haveSocat ? ratio(relayed, socat).c_str() : "-");
    }

    int exactPairs = 100000;
    long leftThreads = 0;
    long leftFds = 0;
    for (const Figures& figures : results["relay"]) {
        exactPairs = std::min(exactPairs, figures.concurrentExact);
        leftThreads = std::max(leftThreads, figures.leftThreads);
        leftFds = std::max(leftFds, figures.leftFds);
    }
    std::printf("relay: concurrent pairs byte-exact (worst round) %d/%d; after close: %ld threads, %ld descriptors left\n",
                exactPairs, settings.concurrentPairs, leftThreads, leftFds);

    auto within = [](double value, double limit) { return value >= 0 && value <= limit; };
    std::vector<Goal> goals{
        {"every transfer byte-exact, all concurrent pairs",
         exactPairs == settings.concurrentPairs && relayFigure["bulk one way"] >= 0},
        {"24+40 B round trip <= 3 x direct",
         within(relayFigure["24+40 B round trip"], 3 * directFigure["24+40 B round trip"])},
        {"64 KiB round trip <= 10 x direct",
         within(relayFigure["64 KiB round trip"], 10 * directFigure["64 KiB round trip"])},
        {"idle: <= 2 threads and <= 64 KiB per pair, nothing left after close",
         within(relayFigure["idle threads/pair"], 2.0) && within(relayFigure["idle memory/pair"], 64.0)
             && leftThreads <= 0 && leftFds <= 0},
    };
    if (haveSocat) {
        goals.push_back({"64 B round trip <= socat", within(relayFigure["64 B round trip"], socatFigure["64 B round trip"])});
        goals.push_back({"connection setup <= 0.2 x socat",
                         within(relayFigure["connection setup"], 0.2 * socatFigure["connection setup"])});
        goals.push_back({"concurrent throughput >= 1.2 x socat",
                         relayFigure["concurrent pairs"] >= 1.2 * socatFigure["concurrent pairs"]});
        goals.push_back({"bulk throughput >= 0.7 x socat",
                         relayFigure["bulk one way"] >= 0.7 * socatFigure["bulk one way"]});
    }
    bool allMet = true;
    for (const Goal& goal : goals) {
        std::printf("goal %-4s %s\n", goal.met ? "met" : "MISS", goal.text);
        allMet = allMet && goal.met;
    }
    std::fflush(stdout);

    for (const Path& path : paths) {
        if (path.process != 0) {
            ::kill(path.process, SIGTERM);
            ::waitpid(path.process, nullptr, 0);
        }
    }
    std::_Exit(allMet ? 0 : 1);
}
