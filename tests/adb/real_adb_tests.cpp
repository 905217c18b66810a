// get_list_devices_TCP, Connect_Device and Disconnect_Device against Debian's
// real adb. Its server runs on a private loopback port and is ended on that
// port; the devices are test phones (fake_adbd) on loopback.

#include <QFileInfo>
#include <QProcess>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adb/adb_runner.h"
#include "adb/server_start.h"
#include "tests/e2e/fake_adbd/child_process.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const QString kRealAdb = QStringLiteral("/usr/bin/adb");

// A test phone (fake_adbd) on loopback that adb lists in state "device";
// stopped by its process id when the object goes.
class StandInDevice {
public:
    StandInDevice()
        : m_process(fakeadbd::ChildProcess::start({FAKE_ADBD_PATH, "--listen", "127.0.0.1:0"},
                                                  m_dir.path() + "/phone.log"))
    {
        if (!m_process)
            return;
        if (const auto listening = m_process->waitForLine("listening on ", 10s))
            m_endpoint = QString::fromStdString(listening->substr(std::string("listening on ").size()));
    }

    // Empty when the phone did not start.
    QString endpoint() const { return m_endpoint; }

private:
    testing_support::TempDir m_dir{"vorna-phone"};
    std::optional<fakeadbd::ChildProcess> m_process;
    QString m_endpoint;
};

// An adb server of our own on a private loopback port, with its own home
// (for its key files), ended on that port when the object goes.
class PrivateAdbServer {
public:
    enum class Start { Now, ByFirstClient };

    explicit PrivateAdbServer(Start start = Start::Now)
    {
        m_port = fakeadbd::findLoopbackPort();
        m_previousSocket = qgetenv("ADB_SERVER_SOCKET");
        m_previousHome = qgetenv("HOME");
        qputenv("ADB_SERVER_SOCKET", QString("tcp:localhost:%1").arg(m_port).toUtf8());
        qputenv("HOME", QByteArray::fromStdString(m_home.path()));
        // A new server: a start the runner remembers was of another one, and
        // the phones it connected were another server's.
        adb::detail::forgetServerStart();
        adb::detail::forgetConnectedPhones();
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

    // Ends the server, as a user's `adb kill-server` does.
    static bool kill() { return run({"kill-server"}); }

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
            FAIL() << "Debian's adb is not installed at /usr/bin/adb (./test installs it: package adb)";
        m_server = std::make_unique<PrivateAdbServer>(startServer());
        ASSERT_TRUE(m_server->started()) << "adb start-server on a private port failed";
    }

    // Connects every device at the same moment, as one LOAD TOKEN does,
    // checks that adb lists each of them (and the phones `cameBack`), then
    // disconnects them.
    template <std::size_t N>
    static void connectAllAtOnceAndList(const StandInDevice (&devices)[N], const QStringList& cameBack = {})
    {
        QStringList endpoints = cameBack;
        for (const StandInDevice& device : devices) {
            ASSERT_FALSE(device.endpoint().isEmpty()) << "a test phone did not start";
            endpoints << device.endpoint();
        }
        std::vector<std::thread> connects;
        for (const QString& endpoint : endpoints)
            connects.emplace_back([endpoint] { adb::Connect_Device(kRealAdb, endpoint); });
        for (std::thread& connect : connects)
            connect.join();

        endpoints.sort();
        EXPECT_EQ(listUntil(endpoints), endpoints);
        for (const QString& endpoint : endpoints)
            adb::Disconnect_Device(kRealAdb, endpoint);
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
    ASSERT_FALSE(device.endpoint().isEmpty()) << "the test phone did not start";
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

TEST_F(RealAdb, ConnectsStartedAtOnceRightAfterTheServerWasKilledAllSucceed)
{
    // The program started the server a moment ago; the user then ends it,
    // and a LOAD TOKEN starts a connect per phone at once. The connect that
    // starts the new server brings the phone of the old one back.
    StandInDevice first;
    ASSERT_FALSE(first.endpoint().isEmpty()) << "the test phone did not start";
    ASSERT_EQ(adb::Connect_Device(kRealAdb, first.endpoint()), adb::RunOutcome::Ran);
    ASSERT_TRUE(PrivateAdbServer::kill());

    StandInDevice devices[4];
    connectAllAtOnceAndList(devices, {first.endpoint()});
}

TEST_F(RealAdbWithoutServer, ConnectsStartedAtOnceAllSucceed)
{
    // One LOAD TOKEN starts a connect per phone at the same moment.
    StandInDevice devices[4];
    connectAllAtOnceAndList(devices);
}

}  // namespace
