// fake_adbd against Debian's real adb client: the adb server runs on a
// private port with its own HOME, and is ended on that port afterwards.

#include "tests/e2e/fake_adbd/child_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fakeadbd::RunResult;

constexpr const char* kDeviceName = "fake_phone_7";

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double mibPerSecond(std::size_t bytes, std::chrono::steady_clock::duration elapsed)
{
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

// True when a line of `adb devices` (short or long form) names `serial`
// in the state "device".
bool listsAsDevice(const std::string& devicesOutput, const std::string& serial)
{
    std::istringstream lines(devicesOutput);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name;
        std::string state;
        if (words >> name >> state && name == serial && state == "device")
            return true;
    }
    return false;
}

// One fake phone and one private adb server connected to it.
class FakeAdbdWithRealAdb : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_phone = fakeadbd::ChildProcess::start(
            {FAKE_ADBD_PATH, "--listen", "127.0.0.1:0", "--serial", kDeviceName}, m_dir.path() + "/phone.log");
        ASSERT_TRUE(m_phone) << "cannot start " << FAKE_ADBD_PATH;
        const auto listening = m_phone->waitForLine("listening on ", 5s);
        ASSERT_TRUE(listening) << readFile(m_dir.path() + "/phone.log");
        m_serial = listening->substr(std::string("listening on ").size());

        const unsigned short adbPort = fakeadbd::findLoopbackPort();
        ASSERT_NE(adbPort, 0);
        // adb 29 takes tcp:127.0.0.1:PORT for a remote server; "localhost"
        // keeps it local. Its own HOME keeps the key it makes out of ours.
        m_environment = {{"ADB_SERVER_SOCKET", "tcp:localhost:" + std::to_string(adbPort)},
                         {"HOME", m_dir.path()}};
        const RunResult started = adb({"start-server"}, 20s);
        ASSERT_TRUE(started.started) << "adb is not installed (Debian package adb)";
        ASSERT_TRUE(started.finished && started.exitCode == 0) << started.output;
        m_serverStarted = true;

        const RunResult connected = adb({"connect", m_serial});
        ASSERT_EQ(connected.output, "connected to " + m_serial + "\n");
    }

    void TearDown() override
    {
        if (m_serverStarted) {
            const RunResult killed = adb({"kill-server"});
            EXPECT_TRUE(killed.finished && killed.exitCode == 0) << killed.output;
        }
        if (m_phone)
            m_phone->stop();
    }

    RunResult adb(std::vector<std::string> arguments, std::chrono::milliseconds timeout = 30s)
    {
        arguments.insert(arguments.begin(), "adb");
        return fakeadbd::runProgram(arguments, m_environment, m_dir.path() + "/adb.out", timeout);
    }

    RunResult adbOnPhone(std::vector<std::string> arguments, std::chrono::milliseconds timeout = 30s)
    {
        arguments.insert(arguments.begin(), {"-s", m_serial});
        return adb(std::move(arguments), timeout);
    }

    // `adb devices` output once the phone is listed as a device, or the
    // last output seen when it is not within a few seconds: the transport
    // comes online only after the CNXN exchange that follows `connect`.
    std::string devicesOnceOnline(const std::vector<std::string>& options = {})
    {
        std::vector<std::string> arguments = {"devices"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::string output;
        for (const auto deadline = std::chrono::steady_clock::now() + 5s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
            output = adb(arguments).output;
            if (listsAsDevice(output, m_serial))
                break;
        }
        return output;
    }

    testing_support::TempDir m_dir{"fake-adbd-test"};
    std::optional<fakeadbd::ChildProcess> m_phone;
    std::string m_serial;
    fakeadbd::EnvironmentChanges m_environment;
    bool m_serverStarted = false;
};

TEST_F(FakeAdbdWithRealAdb, IsListedAsDeviceWithItsBanner)
{
    EXPECT_NE(devicesOnceOnline().find(m_serial + "\tdevice\n"), std::string::npos);
    // The long form shows what the CNXN banner said.
    const std::string longForm = devicesOnceOnline({"-l"});
    EXPECT_NE(longForm.find(std::string("product:") + kDeviceName + " model:" + kDeviceName + " device:"
                            + kDeviceName),
              std::string::npos)
        << longForm;
}

TEST_F(FakeAdbdWithRealAdb, ShellAnswersWithLegacyOutput)
{
    devicesOnceOnline();
    struct Case {
        std::vector<std::string> command;
        std::string output;
    };
    const Case cases[] = {
        {{"echo", "hello"}, "hello\n"},
        {{"echo", "two", "words"}, "two words\n"},
        {{"getprop", "ro.serialno"}, std::string(kDeviceName) + "\n"},
        {{"reboot"}, "/system/bin/sh: reboot: not found\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.front());
        std::vector<std::string> arguments = {"shell"};
        arguments.insert(arguments.end(), c.command.begin(), c.command.end());
        const RunResult result = adbOnPhone(arguments, 10s);
        EXPECT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, c.output);
    }
}

TEST_F(FakeAdbdWithRealAdb, PushThenPullIsByteExact)
{
    devicesOnceOnline();
    // Sizes around the 64 KiB sync chunk and the 256 KiB message limit,
    // and a few MiB.
    const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 256 * 1024 + 9, 4 * 1024 * 1024 + 3};
    unsigned seed = 1;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string content = randomBytes(size, seed++);
        const std::string local = m_dir.writeFile("push-" + std::to_string(size), content);
        const std::string remote = "/data/local/tmp/blob-" + std::to_string(size);
        const std::string back = m_dir.path() + "/pulled-" + std::to_string(size);

        const auto pushStart = std::chrono::steady_clock::now();
        const RunResult pushed = adbOnPhone({"push", local, remote});
        const auto pushTime = std::chrono::steady_clock::now() - pushStart;
        ASSERT_TRUE(pushed.finished && pushed.exitCode == 0) << pushed.output;

        const auto pullStart = std::chrono::steady_clock::now();
        const RunResult pulled = adbOnPhone({"pull", remote, back});
        const auto pullTime = std::chrono::steady_clock::now() - pullStart;
        ASSERT_TRUE(pulled.finished && pulled.exitCode == 0) << pulled.output;

        const std::string arrived = readFile(back);
        EXPECT_EQ(arrived.size(), size);
        EXPECT_TRUE(arrived == content) << "pulled bytes differ from pushed bytes";

        if (size >= 1024 * 1024) {
            // Whole adb commands, start to end, as a user runs them.
            std::printf("direct push %.1f MiB: %.1f MiB/s; pull: %.1f MiB/s\n",
                        static_cast<double>(size) / (1024.0 * 1024.0), mibPerSecond(size, pushTime),
                        mibPerSecond(size, pullTime));
            std::printf("adb says: %sadb says: %s", pushed.output.c_str(), pulled.output.c_str());
        }
    }
}

TEST_F(FakeAdbdWithRealAdb, PullOfMissingFileFailsCleanly)
{
    devicesOnceOnline();
    const RunResult pulled = adbOnPhone({"pull", "/data/local/tmp/none", m_dir.path() + "/none"}, 10s);
    EXPECT_TRUE(pulled.finished);
    EXPECT_NE(pulled.exitCode, 0);
    EXPECT_NE(pulled.output.find("does not exist"), std::string::npos) << pulled.output;
    // The device is still usable afterwards.
    EXPECT_EQ(adbOnPhone({"shell", "echo", "still", "here"}, 10s).output, "still here\n");
}

}  // namespace
