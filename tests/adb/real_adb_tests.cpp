// get_list_devices_TCP, Connect_Device and Disconnect_Device against Debian's
// real adb. Its server runs on a private loopback port and is ended on that
// port; the only device is a stand-in on loopback that answers adb's
// connection handshake.

#include <QFileInfo>
#include <QProcess>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adb/adb_runner.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/temp_dir.h"

namespace {

const QString kRealAdb = QStringLiteral("/usr/bin/adb");

// A listening loopback socket on a port the system picks; closed once.
class Listener {
public:
    Listener()
        : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::listen(m_fd, 4) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return m_fd; }
    int port() const { return m_port; }
    void close()
    {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }

private:
    int m_fd;
    int m_port = 0;
};

bool readFully(int fd, char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Stands in for adbd on loopback: answers the host's CNXN with its own, so
// adb lists it in state "device", then reads and drops whatever comes until
// adb closes the connection.
class StandInDevice {
public:
    StandInDevice()
        : m_thread([this] { serve(); })
    {
    }
    ~StandInDevice()
    {
        // Wakes a pending accept; an accepted connection ends with the
        // disconnect or the server's end.
        ::shutdown(m_listener.fd(), SHUT_RDWR);
        m_thread.join();
    }
    StandInDevice(const StandInDevice&) = delete;
    StandInDevice& operator=(const StandInDevice&) = delete;

    QString endpoint() const { return QString("127.0.0.1:%1").arg(m_listener.port()); }

private:
    static constexpr std::uint32_t kCnxn = 0x4e584e43;
    static constexpr std::uint32_t kVersion = 0x01000001;
    static constexpr std::uint32_t kMaxPayload = 256 * 1024;

    void serve()
    {
        const int connection = ::accept(m_listener.fd(), nullptr, nullptr);
        if (connection < 0)
            return;
        timeval timeout{30, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::array<std::uint32_t, 6> header{};
        if (readFully(connection, reinterpret_cast<char*>(header.data()), sizeof header)
            && header[0] == kCnxn) {
            std::string payload(header[3], '\0');
            if (readFully(connection, payload.data(), payload.size()))
                sendConnect(connection);
            char sink[4096];
            while (::recv(connection, sink, sizeof sink, 0) > 0) {
            }
        }
        ::close(connection);
    }

    static void sendConnect(int connection)
    {
        const std::string banner = "device::ro.product.name=stand;ro.product.model=stand;ro.product.device=stand;";
        std::uint32_t check = 0;
        for (const char c : banner)
            check += static_cast<unsigned char>(c);
        const std::array<std::uint32_t, 6> header = {
            kCnxn, kVersion, kMaxPayload, static_cast<std::uint32_t>(banner.size()), check, kCnxn ^ 0xffffffffu};
        std::string message(reinterpret_cast<const char*>(header.data()), sizeof header);
        message += banner;
        (void)::send(connection, message.data(), message.size(), MSG_NOSIGNAL);
    }

    Listener m_listener;
    std::thread m_thread;
};

// An adb server of our own on a private loopback port, with its own home
// (for its key files), ended on that port when the object goes.
class PrivateAdbServer {
public:
    enum class Start { Now, ByFirstClient };

    explicit PrivateAdbServer(Start start = Start::Now)
    {
        {
            Listener probe;  // a port that was free a moment ago
            m_port = probe.port();
        }
        m_previousSocket = qgetenv("ADB_SERVER_SOCKET");
        m_previousHome = qgetenv("HOME");
        qputenv("ADB_SERVER_SOCKET", QString("tcp:localhost:%1").arg(m_port).toUtf8());
        qputenv("HOME", QByteArray::fromStdString(m_home.path()));
        m_started = start == Start::ByFirstClient || run({"start-server"});
    }
    ~PrivateAdbServer()
    {
        run({"kill-server"});
        qputenv("ADB_SERVER_SOCKET", m_previousSocket);
        qputenv("HOME", m_previousHome);
        if (m_previousSocket.isEmpty())
            qunsetenv("ADB_SERVER_SOCKET");
    }
    PrivateAdbServer(const PrivateAdbServer&) = delete;
    PrivateAdbServer& operator=(const PrivateAdbServer&) = delete;

    bool started() const { return m_started; }

private:
    static bool run(const QStringList& arguments)
    {
        QProcess adb;
        adb.start(kRealAdb, arguments);
        if (!adb.waitForFinished(30000)) {
            adb.kill();
            adb.waitForFinished(5000);
            return false;
        }
        return adb.exitStatus() == QProcess::NormalExit && adb.exitCode() == 0;
    }

    testing_support::TempDir m_home{"vorna-adb-home"};
    int m_port = 0;
    QByteArray m_previousSocket;
    QByteArray m_previousHome;
    bool m_started = false;
};

class RealAdb : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QFileInfo(kRealAdb).isExecutable())
            GTEST_SKIP() << "Debian's adb is not installed at /usr/bin/adb (apt-get install adb)";
        m_server = std::make_unique<PrivateAdbServer>(startServer());
        ASSERT_TRUE(m_server->started()) << "adb start-server on a private port failed";
    }

    // Lists until `wanted` shows up (bounded): adb finishes the handshake
    // with a new device shortly after `connect` returns.
    // The endpoints come back sorted.
    static QStringList listUntil(QStringList wanted)
    {
        wanted.sort();
        QStringList listed;
        for (int attempt = 0; attempt < 50; ++attempt) {
            listed = adb::get_list_devices_TCP(kRealAdb);
            listed.sort();
            if (listed == wanted)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return listed;
    }

    virtual PrivateAdbServer::Start startServer() const { return PrivateAdbServer::Start::Now; }

    std::unique_ptr<PrivateAdbServer> m_server;
};

// No adb server runs until the program's first adb client starts one.
class RealAdbWithoutServer : public RealAdb {
protected:
    PrivateAdbServer::Start startServer() const override { return PrivateAdbServer::Start::ByFirstClient; }
};

TEST_F(RealAdb, HeaderOnlyListingIsEmpty)
{
    testing_support::DiagnosticsCapture capture;
    EXPECT_TRUE(adb::get_list_devices_TCP(kRealAdb).isEmpty());
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(RealAdb, ConnectedNetworkDeviceIsListedAndDisconnected)
{
    StandInDevice device;
    testing_support::DiagnosticsCapture capture;
    EXPECT_EQ(adb::Connect_Device(kRealAdb, device.endpoint()), adb::RunOutcome::Ran);
    EXPECT_EQ(capture.waitForLineStartingWith("connected to " + device.endpoint().toStdString(),
                                              std::chrono::seconds(1)),
              "connected to " + device.endpoint().toStdString());

    EXPECT_EQ(listUntil({device.endpoint()}), QStringList{device.endpoint()});
    EXPECT_EQ(capture.lines().back(), (device.endpoint() + "\tdevice").toStdString());

    EXPECT_EQ(adb::Disconnect_Device(kRealAdb, device.endpoint()), adb::RunOutcome::Ran);
    EXPECT_EQ(capture.lines().back(), "disconnected " + device.endpoint().toStdString());
    EXPECT_EQ(listUntil({}), QStringList{});
}

TEST_F(RealAdbWithoutServer, ConnectsStartedAtOnceAllSucceed)
{
    // One LOAD TOKEN starts a connect per phone at the same moment.
    StandInDevice devices[4];
    QStringList endpoints;
    std::vector<std::thread> connects;
    for (const StandInDevice& device : devices) {
        endpoints << device.endpoint();
        connects.emplace_back([endpoint = device.endpoint()] { adb::Connect_Device(kRealAdb, endpoint); });
    }
    for (std::thread& connect : connects)
        connect.join();

    endpoints.sort();
    EXPECT_EQ(listUntil(endpoints), endpoints);

    for (const QString& endpoint : endpoints)
        adb::Disconnect_Device(kRealAdb, endpoint);
}

}  // namespace
