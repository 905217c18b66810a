// adb_host_client against Debian's real adb: each command runs once with
// /usr/bin/adb and once with adb_host_client, from the same state of the
// same adb server, and both must print the same lines on the same streams
// and end with the same exit code. The server runs on a private loopback
// port with its own HOME and is ended on that port; the phones are test
// phones (fake_adbd) on loopback.

#include "tests/e2e/fake_adbd/child_process.h"
#include "tests/e2e/fake_adbd/unique_fd.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fakeadbd::EnvironmentChanges;
using fakeadbd::RunResult;

const std::string kRealAdb = "/usr/bin/adb";
const std::string kClient = ADB_HOST_CLIENT_PATH;

// Replaces every "{name}" in `word` by its value.
std::string expand(std::string word, const std::vector<std::pair<std::string, std::string>>& values)
{
    for (const auto& [name, value] : values) {
        const std::string key = "{" + name + "}";
        for (auto at = word.find(key); at != std::string::npos; at = word.find(key, at + value.size()))
            word.replace(at, key.size(), value);
    }
    return word;
}

std::string lastLine(const std::string& text)
{
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n')
        trimmed.pop_back();
    return trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1);
}

// Runs adb or adb_host_client with standard output and standard error kept
// apart, in a directory of its own.
class Runner {
public:
    explicit Runner(EnvironmentChanges environment) : m_environment(std::move(environment)) {}

    RunResult run(const std::string& program, const std::vector<std::string>& arguments,
                  std::chrono::milliseconds timeout = 40s) const
    {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return fakeadbd::runProgram(argv, m_environment, m_dir.path() + "/out", timeout, m_dir.path() + "/err");
    }

    const testing_support::TempDir& dir() const { return m_dir; }
    EnvironmentChanges& environment() { return m_environment; }

private:
    testing_support::TempDir m_dir{"adb-host-client"};
    EnvironmentChanges m_environment;
};

// A test phone on loopback, stopped by its process id when the object goes.
class Phone {
public:
    explicit Phone(const std::string& logPath)
        : m_process(fakeadbd::ChildProcess::start({FAKE_ADBD_PATH, "--listen", "127.0.0.1:0"}, logPath))
    {
        if (!m_process)
            return;
        if (const auto listening = m_process->waitForLine("listening on ", 10s))
            m_endpoint = listening->substr(std::string("listening on ").size());
    }

    // Empty when the phone did not start.
    const std::string& endpoint() const { return m_endpoint; }

private:
    std::optional<fakeadbd::ChildProcess> m_process;
    std::string m_endpoint;
};

// The real adb server on a private port, two test phones, and the two
// clients to compare.
class AdbHostClientWithRealAdb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::access(kRealAdb.c_str(), X_OK), 0)
            << "Debian's adb is not installed at /usr/bin/adb (./test installs it: package adb)";
        m_port = fakeadbd::findLoopbackPort();
        ASSERT_NE(m_port, 0);
        // "localhost" keeps the server local for adb 29; its own HOME keeps
        // the key it makes out of ours.
        m_runner.environment() = {{"ADB_SERVER_SOCKET", "tcp:localhost:" + std::to_string(m_port)},
                                  {"HOME", m_runner.dir().path()}};
        const RunResult started = m_runner.run(kRealAdb, {"start-server"});
        ASSERT_TRUE(started.finished && started.exitCode == 0) << started.output << started.errors;
        m_serverStarted = true;
        for (const Phone& phone : m_phones)
            ASSERT_FALSE(phone.endpoint().empty()) << "a test phone did not start";
    }

    void TearDown() override
    {
        if (m_serverStarted) {
            const RunResult killed = m_runner.run(kRealAdb, {"kill-server"});
            EXPECT_TRUE(killed.finished && killed.exitCode == 0) << killed.errors;
        }
    }

    // The listing once no device is still on its way in or out (bounded):
    // adb finishes the handshake with a phone shortly after `connect`.
    std::string settledListing()
    {
        std::string listing;
        for (const auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            listing = m_runner.run(kRealAdb, {"devices"}).output;
            if (listing.find("\toffline") == std::string::npos && listing.find("\tconnecting") == std::string::npos)
                break;
        }
        return listing;
    }

    // Disconnects everything, then connects the phones at `connected`.
    void prepare(const std::vector<int>& connected)
    {
        const RunResult reset = m_runner.run(kRealAdb, {"disconnect"});
        ASSERT_EQ(reset.exitCode, 0) << reset.errors;
        for (const int index : connected) {
            const RunResult connect = m_runner.run(kRealAdb, {"connect", m_phones[index].endpoint()});
            ASSERT_EQ(connect.output, "connected to " + m_phones[index].endpoint() + "\n") << connect.errors;
        }
        ASSERT_EQ(countDevices(settledListing()), connected.size());
    }

    static std::size_t countDevices(const std::string& listing)
    {
        std::size_t count = 0;
        for (auto at = listing.find("\tdevice\n"); at != std::string::npos; at = listing.find("\tdevice\n", at + 1))
            ++count;
        return count;
    }

    std::vector<std::pair<std::string, std::string>> placeholders() const
    {
        return {{"phone0", m_phones[0].endpoint()},
                {"phone1", m_phones[1].endpoint()},
                {"refused", "127.0.0.1:" + std::to_string(m_refusedPort)}};
    }

    testing_support::TempDir m_logs{"adb-host-client-phones"};
    Phone m_phones[2] = {Phone(m_logs.path() + "/phone0.log"), Phone(m_logs.path() + "/phone1.log")};
    // A loopback port nobody listens on: the server's connect is refused.
    unsigned short m_refusedPort = fakeadbd::findLoopbackPort();
    Runner m_runner{{}};
    unsigned short m_port = 0;
    bool m_serverStarted = false;
};

TEST_F(AdbHostClientWithRealAdb, SameLinesAndExitCodesAsAdb)
{
    struct Case {
        const char* name;
        std::vector<int> connectedBefore;
        std::vector<std::string> command;
        int exitCode;
    };
    const Case cases[] = {
        {"connect a phone that answers", {}, {"connect", "{phone0}"}, 0},
        {"connect a port nobody listens on", {}, {"connect", "{refused}"}, 0},
        {"connect a phone already connected", {0}, {"connect", "{phone0}"}, 0},
        {"connect a second phone", {0}, {"connect", "{phone1}"}, 0},
        {"disconnect a connected phone", {0, 1}, {"disconnect", "{phone1}"}, 0},
        {"disconnect a phone not connected", {0}, {"disconnect", "{phone1}"}, 1},
        {"disconnect a port nobody listens on", {}, {"disconnect", "{refused}"}, 1},
        {"disconnect everything", {0, 1}, {"disconnect"}, 0},
        {"devices with no phone", {}, {"devices"}, 0},
        {"devices with one phone", {1}, {"devices"}, 0},
        {"devices with two phones", {0, 1}, {"devices"}, 0},
        {"start-server with the server up", {}, {"start-server"}, 0},
        {"connect without an endpoint", {}, {"connect"}, 1},
        {"connect with two endpoints", {}, {"connect", "{phone0}", "{phone1}"}, 1},
        {"disconnect with two endpoints", {}, {"disconnect", "{phone0}", "{phone1}"}, 1},
        {"devices with an unknown option", {}, {"devices", "-x"}, 1},
        {"an unknown command", {}, {"frobnicate"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments;
        for (const std::string& word : c.command)
            arguments.push_back(expand(word, placeholders()));

        prepare(c.connectedBefore);
        const RunResult adb = m_runner.run(kRealAdb, arguments);
        const std::string adbAfter = settledListing();
        prepare(c.connectedBefore);
        const RunResult ours = m_runner.run(kClient, arguments);
        const std::string oursAfter = settledListing();

        ASSERT_TRUE(adb.finished && ours.finished);
        EXPECT_EQ(adb.exitCode, c.exitCode) << adb.output << adb.errors;
        EXPECT_EQ(ours.exitCode, adb.exitCode);
        EXPECT_EQ(ours.output, adb.output);
        EXPECT_EQ(ours.errors, adb.errors);
        // The command did to the server what adb's did.
        EXPECT_EQ(oursAfter, adbAfter);
    }
}

TEST_F(AdbHostClientWithRealAdb, FindsTheServerWhereAdbDoes)
{
    const std::string port = std::to_string(m_port);
    const std::string nobody = "tcp:localhost:" + std::to_string(m_refusedPort);
    struct Case {
        const char* name;
        EnvironmentChanges environment;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"ADB_SERVER_SOCKET with a host name", {{"ADB_SERVER_SOCKET", "tcp:localhost:" + port}}, {}},
        {"ADB_SERVER_SOCKET with an address", {{"ADB_SERVER_SOCKET", "tcp:127.0.0.1:" + port}}, {}},
        {"ADB_SERVER_SOCKET with a port only", {{"ADB_SERVER_SOCKET", "tcp:" + port}}, {}},
        {"-P over ADB_SERVER_SOCKET", {{"ADB_SERVER_SOCKET", nobody}}, {"-P", port}},
        {"-H and -P", {{"ADB_SERVER_SOCKET", nobody}}, {"-H", "127.0.0.1", "-P", port}},
        {"-L", {{"ADB_SERVER_SOCKET", nobody}}, {"-L", "tcp:" + port}},
        {"ANDROID_ADB_SERVER_PORT", {{"ANDROID_ADB_SERVER_PORT", port}}, {}},
    };
    // ADB_SERVER_SOCKET, when set, would win over the variables under test.
    const char* inherited = std::getenv("ADB_SERVER_SOCKET");
    const std::string saved = inherited ? inherited : "";
    ::unsetenv("ADB_SERVER_SOCKET");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Runner runner(c.environment);
        std::vector<std::string> arguments = c.options;
        arguments.push_back("devices");
        const RunResult listed = runner.run(kClient, arguments);
        EXPECT_EQ(listed.exitCode, 0) << listed.errors;
        EXPECT_EQ(listed.output, "List of devices attached\n\n");
    }
    if (inherited)
        ::setenv("ADB_SERVER_SOCKET", saved.c_str(), 1);
}

TEST_F(AdbHostClientWithRealAdb, KillServerEndsTheServer)
{
    const RunResult killed = m_runner.run(kClient, {"kill-server"});
    EXPECT_EQ(killed.exitCode, 0) << killed.errors;
    EXPECT_EQ(killed.output + killed.errors, "");

    // No server answers any more; adb's own kill-server finds none either.
    const RunResult again = m_runner.run(kRealAdb, {"kill-server"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.errors,
              "cannot connect to daemon at tcp:localhost:" + std::to_string(m_port) + ": Connection refused\n");
}

// No adb server at all: adb_host_client starts none, and says so.
TEST(AdbHostClientWithoutServer, FailsAtOnceSayingWhy)
{
    const unsigned short port = fakeadbd::findLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string serverSocket = "tcp:localhost:" + std::to_string(port);
    const std::string noServer =
        "* no adb server answers at " + serverSocket + "; adb_host_client starts none (run `adb start-server` first)\n";
    const std::string refused = "cannot connect to daemon at " + serverSocket + ": Connection refused\n";
    struct Case {
        std::vector<std::string> command;
        int exitCode;
        std::string errors;
    };
    const Case cases[] = {
        {{"start-server"}, 255, noServer + "error: " + refused},
        {{"connect", "127.0.0.1:5555"}, 1, noServer + "error: " + refused},
        {{"disconnect", "127.0.0.1:5555"}, 1, noServer + "error: " + refused},
        {{"disconnect"}, 1, noServer + "error: " + refused},
        {{"devices"}, 1, noServer + "adb: failed to check server version: " + refused},
        {{"kill-server"}, 0, refused},
    };
    testing_support::TempDir home("adb-host-client-home");
    Runner runner({{"ADB_SERVER_SOCKET", serverSocket}, {"HOME", home.path()}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front());
        const RunResult result = runner.run(kClient, c.command, 20s);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, c.errors);
    }
}

// With a server on another host (a numeric address), adb itself cannot
// start one, so its lines can be compared: the last line and the exit code
// match adb's (adb also logs the failure and says it cannot start a server).
TEST(AdbHostClientWithoutServer, LastLineAndExitCodeAsAdbForARemoteServer)
{
    const unsigned short port = fakeadbd::findLoopbackPort();
    ASSERT_NE(port, 0);
    testing_support::TempDir home("adb-host-client-home");
    Runner runner({{"ADB_SERVER_SOCKET", "tcp:127.0.0.1:" + std::to_string(port)}, {"HOME", home.path()}});
    const std::vector<std::string> commands[] = {
        {"start-server"}, {"connect", "127.0.0.1:5555"}, {"disconnect", "127.0.0.1:5555"}, {"devices"},
        {"kill-server"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        const RunResult adb = runner.run(kRealAdb, command, 20s);
        const RunResult ours = runner.run(kClient, command, 20s);
        ASSERT_TRUE(adb.finished && ours.finished);
        EXPECT_EQ(ours.exitCode, adb.exitCode);
        EXPECT_EQ(ours.output, adb.output);
        EXPECT_EQ(lastLine(ours.errors), lastLine(adb.errors));
    }
}

// A listener that takes connections into its backlog and never answers.
class SilentServer {
public:
    SilentServer() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!m_socket.valid() || ::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_socket.get(), 8) != 0
            || ::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }

    unsigned short port() const { return m_port; }

private:
    fakeadbd::UniqueFd m_socket;
    unsigned short m_port = 0;
};

TEST(AdbHostClientWithSilentServer, IsGivenUpOnWithinTheBound)
{
    SilentServer server;
    ASSERT_NE(server.port(), 0);
    const std::string serverSocket = "tcp:127.0.0.1:" + std::to_string(server.port());
    Runner runner({{"ADB_SERVER_SOCKET", serverSocket}});
    const RunResult result = runner.run(kClient, {"start-server"}, 30s);
    ASSERT_TRUE(result.finished) << "adb_host_client waited on past its own bound";
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.errors,
              "error: protocol fault (couldn't read status): no answer within 10000 ms\n");
}

}  // namespace
