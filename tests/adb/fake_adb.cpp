#include "tests/adb/fake_adb.h"

#include <QDir>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "adb/server_start.h"
#include "relay/socket.h"

namespace adb_testing {

namespace fs = std::filesystem;

std::string installStandInAdb(const std::string& dir)
{
    const fs::path program(STAND_IN_ADB);
    const fs::path installed = fs::path(dir) / "ADB" / ("adb" + program.extension().string());
    fs::create_directories(installed.parent_path());
    fs::copy_file(program, installed, fs::copy_options::overwrite_existing);
    return installed.string();
}

// Each hung command connects to this loopback listener and waits for a byte
// that never comes. The system closes its end when the process ends, killed
// or not, so a connection that is still open is a command still waiting,
// on every platform. Closing our ends lets the waiting commands go.
struct FakeAdb::HungCommands {
    relay::Socket listener;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::vector<relay::Socket> waiting;
    bool stopping = false;
    bool released = false;
    std::thread acceptor;

    // Lets every waiting command go, and any that comes later.
    void release()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        released = true;
        waiting.clear();
    }

    bool start()
    {
        auto opened = relay::Socket::openTcp();
        if (!opened)
            return false;
        listener = std::move(opened.value());
        if (listener.bind("127.0.0.1", 0) || listener.listen(16))
            return false;
        const auto bound = listener.localEndpoint();
        if (!bound)
            return false;
        port = bound.value().port;
        acceptor = std::thread([this] { acceptLoop(); });
        return true;
    }

    void acceptLoop()
    {
        for (;;) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (stopping)
                    return;
            }
            const auto ready = relay::waitReadable({&listener}, std::chrono::milliseconds(50));
            if (!ready || ready.value().empty())
                continue;
            auto accepted = listener.accept();
            if (!accepted)
                continue;
            const std::lock_guard<std::mutex> lock(mutex);
            // Once released, a command that comes late goes at once too.
            if (!released)
                waiting.push_back(std::move(accepted.value().socket));
        }
    }

    // Drops the connections whose command has ended; true if one is left.
    bool anyWaiting()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (auto it = waiting.begin(); it != waiting.end();) {
            // The stand-in never writes, so readable means ended (or reset).
            const auto ready = relay::waitReadable({&*it}, std::chrono::milliseconds(0));
            if (ready && !ready.value().empty())
                it = waiting.erase(it);
            else
                ++it;
        }
        return !waiting.empty();
    }

    // A command killed just now may take a moment to have its connection
    // closed (Wine closes it in its server process), so one still open is
    // looked at again for up to `grace` before it counts as waiting.
    bool stillWaitingAfter(std::chrono::milliseconds grace)
    {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (anyWaiting()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    ~HungCommands()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        if (acceptor.joinable())
            acceptor.join();
        const std::lock_guard<std::mutex> lock(mutex);
        waiting.clear();
    }
};

FakeAdb::FakeAdb()
    : m_dir("vorna-adb")
{
    installStandInAdb(m_dir.path());
    m_previousDir = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(m_dir.path()));
    adb::detail::forgetServerStart();
    adb::detail::forgetConnectedPhones();
}

FakeAdb::~FakeAdb()
{
    // Hung commands that no limit has killed yet leave when their
    // connections close, rather than wait for good in a removed folder.
    m_hung.reset();
    QDir::setCurrent(m_previousDir);
}

void FakeAdb::setListing(const QByteArray& output) const
{
    m_dir.writeFile("ADB/listing", output.toStdString());
}

void FakeAdb::setReply(const QByteArray& output) const
{
    m_dir.writeFile("ADB/reply", output.toStdString());
}

void FakeAdb::setDelay(const std::string& seconds) const
{
    m_dir.writeFile("ADB/delay", seconds);
}

void FakeAdb::flood() const
{
    m_dir.writeFile("ADB/flood", "");
}

void FakeAdb::setTogether(int runs) const
{
    m_dir.writeFile("ADB/together", std::to_string(runs));
}

void FakeAdb::hang(const std::string& command)
{
    if (!m_hung) {
        m_hung = std::make_unique<HungCommands>();
        if (!m_hung->start())
            throw std::runtime_error("no loopback listener for hung commands");
        m_dir.writeFile("ADB/hang-port", std::to_string(m_hung->port));
    }
    m_dir.writeFile("ADB/hang-" + command, "");
}

void FakeAdb::stopHanging(const std::string& command)
{
    std::filesystem::remove(m_dir.path() + "/ADB/hang-" + command);
    if (m_hung)
        m_hung->release();
}

void FakeAdb::serverGoesAway() const
{
    m_dir.writeFile("ADB/server-gone", "");
}

void FakeAdb::startServerOnEveryCommand() const
{
    m_dir.writeFile("ADB/starts-server", "");
}

void FakeAdb::recordServerStarts(double seconds) const
{
    m_dir.writeFile("ADB/record-server", std::to_string(seconds));
}

bool FakeAdb::aHungCommandWaits() const
{
    return m_hung && m_hung->stillWaitingAfter(std::chrono::seconds(2));
}

bool FakeAdb::waitUntilAHungCommandWaits(int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (aHungCommandWaits())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> FakeAdb::consoleStates() const
{
    return logLines("console.log");
}

std::vector<std::string> FakeAdb::calls() const
{
    return logLines("calls.log");
}

std::vector<std::string> FakeAdb::serverProcessIds() const
{
    return logLines("servers.log");
}

std::vector<std::string> FakeAdb::logLines(const std::string& name) const
{
    std::vector<std::string> lines;
    std::ifstream log(m_dir.path() + "/ADB/" + name);
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    return lines;
}

bool FakeAdb::waitForCall(const std::string& line, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& call : calls()) {
            if (call == line)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace adb_testing
