#include "tests/e2e/load/load_world.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QTableWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "adb/child_process.h"
#include "adb/server_start.h"
#include "app/ui_mainwindow.h"

namespace load_testing {
namespace {

// How long an adb server asked to end may take to stop listening.
constexpr qint64 kServerGoneLimitMs = 5000;

// An adb client asks the local server only; this is far more than it takes.
constexpr std::chrono::seconds kAdbClientLimit{10};

// Runs Debian's adb with `arguments` and returns its standard output;
// nothing when it did not end within its limit (it is then killed). Started
// as the runner starts adb, never by a fork: the polls of the listing run
// while the program loads, and a fork of it (a thousand threads at 500
// phones) would stall the program it measures.
std::optional<QByteArray> runAdb(const QStringList& arguments)
{
    return adb::detail::runCapturingOutput(kAdb, arguments, kAdbClientLimit, adb::detail::Gate::None);
}

std::string rentalRow(int token, int phone, const std::string& endpoint)
{
    std::ostringstream row;
    row << "[" << token * 100 + phone << ", \"T" << token << "P" << phone << "\", \"Load Phone\", \"load\", \""
        << endpoint << "\", \"2030-01-01 00:00:00\", \"Đang thuê\"]";
    return row.str();
}

}  // namespace

std::unique_ptr<LoadWorld> LoadWorld::start(int tokens, int phonesPerToken, std::string& why)
{
    std::unique_ptr<LoadWorld> world(new LoadWorld);
    const std::string phoneProgram = FAKE_ADBD_PATH;

    // All phones start at once; then each is waited for.
    for (int i = 0; i < tokens * phonesPerToken; ++i) {
        const std::string serial = "load-phone-" + std::to_string(i);
        auto phone = fakeadbd::ChildProcess::start({phoneProgram, "--listen", "127.0.0.1:0", "--serial", serial},
                                                   world->m_dir.path() + "/" + serial + ".log");
        if (!phone) {
            why = "cannot start " + phoneProgram;
            return nullptr;
        }
        world->m_processes.push_back(std::move(*phone));
    }
    for (fakeadbd::ChildProcess& phone : world->m_processes) {
        const auto listening = phone.waitForLine("listening on ", kStartLimit);
        if (!listening) {
            why = "a test phone did not listen within " + std::to_string(kStartLimit.count()) + " s";
            return nullptr;
        }
        world->m_phones.push_back(listening->substr(std::string("listening on ").size()));
    }

    std::string config = R"({"notice": "Tải thử", "tokens": {)";
    std::string tokenLines;
    for (int t = 0; t < tokens; ++t) {
        const std::string token = "LOAD-TOKEN-" + std::to_string(t);
        world->m_tokens.push_back(token);
        tokenLines += token + "\n";
        config += (t ? ",\n" : "\n") + ("\"" + token + "\": {\"days\": 30, \"rows\": [");
        for (int p = 0; p < phonesPerToken; ++p)
            config += (p ? ", " : "") + rentalRow(t, p, world->m_phones[static_cast<std::size_t>(t * phonesPerToken + p)]);
        config += "]}";
    }
    config += "}}\n";
    const std::string configPath = world->m_dir.writeFile("service.json", config);
    world->m_programDir.writeFile("bin/token.txt", tokenLines);

    auto service = fakeadbd::ChildProcess::start(
        {TEST_RENTAL_SERVICE_PATH, "--listen", "127.0.0.1:0", "--config", configPath},
        world->m_dir.path() + "/service.log");
    if (!service) {
        why = "cannot start " TEST_RENTAL_SERVICE_PATH;
        return nullptr;
    }
    world->m_processes.push_back(std::move(*service));
    const auto listening = world->m_processes.back().waitForLine("listening on ", kStartLimit);
    if (!listening) {
        why = "the rental service did not listen";
        return nullptr;
    }
    world->m_serviceAddress =
        QString::fromStdString("http://" + listening->substr(std::string("listening on ").size()) + "/");

    // adb 29 takes "127.0.0.1" here for a remote server; "localhost" it starts.
    const unsigned short adbPort = fakeadbd::findLoopbackPort();
    if (adbPort == 0) {
        why = "no loopback port for the adb server";
        return nullptr;
    }
    world->m_adbPort = adbPort;
    qputenv("ADB_SERVER_SOCKET", QByteArray("tcp:localhost:") + QByteArray::number(adbPort));
    qputenv("HOME", QByteArray::fromStdString(world->m_dir.path()));
    world->killServer();
    return world;
}

LoadWorld::~LoadWorld()
{
    killServer();
}

void LoadWorld::killServer() const
{
    runAdb({QStringLiteral("kill-server")});
    // adb kill-server returns while the server is still on its way out; a
    // start right then finds it and leaves, and the next client meets no
    // server. Every measured load starts with none.
    QElapsedTimer gone;
    gone.start();
    while (serverAnswers() && gone.elapsed() < kServerGoneLimitMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    adb::detail::forgetServerStart();
}

bool LoadWorld::readyServer() const
{
    killServer();
    if (!runAdb({QStringLiteral("start-server")}) || m_phones.empty())
        return false;
    // A new server takes a while before it lists the phones it connects; one
    // phone listed as a device shows that time has passed.
    runAdb({QStringLiteral("connect"), QString::fromStdString(m_phones.front())});
    const bool ready = waitUntilAllDevice({m_phones.front()}, std::chrono::seconds(kServerGoneLimitMs / 1000)).empty();
    runAdb({QStringLiteral("disconnect")});
    adb::detail::forgetServerStart();
    return ready && waitUntilNoDevice(std::chrono::seconds(kServerGoneLimitMs / 1000));
}

bool LoadWorld::serverAnswers() const
{
    if (m_adbPort == 0)
        return false;
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(m_adbPort);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    ::close(probe);
    return answered;
}

std::optional<std::string> lanAddress()
{
    const QByteArray address = qgetenv("VORNA_LAN_ADDRESS");
    if (address.isEmpty())
        return std::nullopt;
    return address.toStdString();
}

Ui_MainWindow* makeWindow(const LoadWorld& world)
{
    Environment environment;
    environment.programDir = world.programDir();
    environment.adbProgram = kAdb;
    environment.serviceAddress = world.serviceAddress();
    environment.supportAddress = QUrl(QStringLiteral("http://127.0.0.1:9/support"));
    environment.sleep = [](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::hours(24)); };
    environment.lanAddress = lanAddress;
    auto* window = new Ui_MainWindow(std::move(environment));
    window->setupUi(new QMainWindow);
    return window;
}

std::optional<std::map<std::string, std::string>> adbStates()
{
    const std::optional<QByteArray> output = runAdb({QStringLiteral("devices")});
    if (!output)
        return std::nullopt;
    std::map<std::string, std::string> states;
    std::istringstream lines(output->toStdString());
    std::string line;
    std::getline(lines, line);  // "List of devices attached"
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos)
            states[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return states;
}

std::vector<std::string> waitUntilAllDevice(const std::vector<std::string>& endpoints,
                                            std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    std::vector<std::string> missing = endpoints;
    for (;;) {
        if (const auto states = adbStates()) {
            missing.clear();
            for (const std::string& endpoint : endpoints) {
                const auto found = states->find(endpoint);
                if (found == states->end() || found->second != "device")
                    missing.push_back(endpoint);
            }
        }
        if (missing.empty() || timer.elapsed() >= limit.count())
            return missing;
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < 50)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

bool waitUntilNoDevice(std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const auto states = adbStates();
        if (states && states->empty())
            return true;
        if (timer.elapsed() >= limit.count())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> tableEndpoints(const Ui_MainWindow& window)
{
    std::vector<std::string> endpoints;
    for (int row = 0; row < window.tableWidget->rowCount(); ++row)
        endpoints.push_back(window.tableWidget->item(row, 1)->text().toStdString());
    return endpoints;
}

}  // namespace load_testing
