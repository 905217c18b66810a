// adb_host_client: the few adb commands that VORNA runs (start-server,
// connect, disconnect, devices, kill-server), done by talking the adb
// server's host protocol to a server that is already running, and printing
// what Debian's adb prints, with its exit codes. It stands in for adb.exe
// where the real client cannot run: under Wine, a Linux adb started as
// adb.exe loses its output and exit code, so the Windows build of this
// program talks to the Linux adb server instead.
//
//   adb_host_client [-H HOST] [-P PORT] [-L tcp:[HOST:]PORT] COMMAND [ARG]
//
// The server is found as adb finds it: the options, else $ADB_SERVER_SOCKET,
// else $ANDROID_ADB_SERVER_ADDRESS and $ANDROID_ADB_SERVER_PORT, else
// tcp:5037. Unlike adb it never starts a server: with none answering it
// says so and fails. Every wait is bounded.

#include "tests/e2e/adb_host_client/host_protocol.h"
#include "tests/e2e/adb_host_client/platform.h"
#include "tests/e2e/adb_host_client/server_address.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using adbhost::QueryOutcome;
using adbhost::ServerAddress;

// How long the server may take to answer. `connect` waits longer: the
// server answers it only once it has reached the phone, or given up.
constexpr std::chrono::milliseconds kReplyLimit = 10s;
constexpr std::chrono::milliseconds kConnectReplyLimit = 30s;

int usageError(const std::string& text)
{
    std::fprintf(stderr, "adb: %s\n", text.c_str());
    return 1;
}

// The line that stands where adb would start a server of its own.
void sayNoServerStarted(const ServerAddress& server)
{
    std::fprintf(stderr, "* no adb server answers at %s; adb_host_client starts none (run `adb start-server` first)\n",
                 server.serverSocket.c_str());
}

// adb's first step for every command: is there a server, and does it answer
// host:version? Every server version serves the host commands used here the
// same way, so the version itself is not compared.
QueryOutcome checkServer(const ServerAddress& server, std::string& error)
{
    std::string version;
    const QueryOutcome outcome = adbhost::query(server, "host:version", kReplyLimit, version);
    if (outcome == QueryOutcome::NoServer)
        sayNoServerStarted(server);
    if (outcome != QueryOutcome::Answered)
        error = version;
    return outcome;
}

// A host query whose reply is the whole output: adb's adb_query_command.
int queryCommand(const ServerAddress& server, const std::string& service, std::chrono::milliseconds limit)
{
    std::string text;
    if (adbhost::query(server, service, limit, text) != QueryOutcome::Answered) {
        std::fprintf(stderr, "error: %s\n", text.c_str());
        return 1;
    }
    std::printf("%s\n", text.c_str());
    return 0;
}

int startServer(const ServerAddress& server)
{
    std::string error;
    if (checkServer(server, error) == QueryOutcome::Answered)
        return 0;
    std::fprintf(stderr, "error: %s\n", error.c_str());
    // adb exits with -1 here.
    return 255;
}

int killServer(const ServerAddress& server)
{
    std::string error;
    auto stream = adbhost::connectToServer(server, error);
    if (!stream) {
        // Nothing to kill: adb says so and succeeds.
        std::fprintf(stderr, "%s\n", error.c_str());
        return 0;
    }
    if (!adbhost::sendRequest(*stream, "host:kill", error)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 1;
    }
    // The server may answer OKAY before it goes; it has gone once it closes.
    std::string ignored;
    adbhost::readStatus(*stream, kReplyLimit, ignored);
    if (!adbhost::waitForClose(*stream, kReplyLimit, error)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int connectDevice(const ServerAddress& server, const std::vector<std::string>& arguments)
{
    std::string error;
    if (checkServer(server, error) != QueryOutcome::Answered) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 1;
    }
    return queryCommand(server, "host:connect:" + arguments[0], kConnectReplyLimit);
}

int disconnectDevice(const ServerAddress& server, const std::vector<std::string>& arguments)
{
    std::string error;
    if (checkServer(server, error) != QueryOutcome::Answered) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 1;
    }
    return queryCommand(server, "host:disconnect:" + (arguments.empty() ? std::string() : arguments[0]),
                        kReplyLimit);
}

int listDevices(const ServerAddress& server, const std::vector<std::string>& arguments)
{
    const bool longForm = !arguments.empty();
    std::string error;
    if (checkServer(server, error) != QueryOutcome::Answered)
        return usageError("failed to check server version: " + error);
    std::printf("List of devices attached\n");
    return queryCommand(server, longForm ? "host:devices-l" : "host:devices", kReplyLimit);
}

// What is wrong with the arguments of `command`, in adb's words; nothing
// when they are fine.
std::optional<std::string> argumentsError(const std::string& command, const std::vector<std::string>& arguments)
{
    if (command == "connect" && arguments.size() != 1)
        return "usage: adb connect HOST[:PORT]";
    if (command == "disconnect" && arguments.size() > 1)
        return "usage: adb disconnect [HOST[:PORT]]";
    if (command == "devices" && !(arguments.empty() || (arguments.size() == 1 && arguments[0] == "-l")))
        return "adb devices [-l]";
    const bool known = command == "start-server" || command == "kill-server" || command == "connect"
                       || command == "disconnect" || command == "devices";
    if (!known)
        return "unknown command " + command;
    return std::nullopt;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: adb_host_client [-H HOST] [-P PORT] [-L tcp:[HOST:]PORT] COMMAND\n"
                 "  start-server             check that an adb server answers (never starts one)\n"
                 "  kill-server              end the adb server\n"
                 "  connect HOST[:PORT]      connect to a device via TCP/IP\n"
                 "  disconnect [HOST[:PORT]] disconnect one TCP/IP device, or all\n"
                 "  devices [-l]             list connected devices\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    adbhost::ServerChoice choice;
    std::size_t next = 0;
    for (; next < words.size(); ++next) {
        const std::string& word = words[next];
        std::optional<std::string>* option = word == "-H"   ? &choice.hostOption
                                             : word == "-P" ? &choice.portOption
                                             : word == "-L" ? &choice.socketOption
                                                            : nullptr;
        if (!option)
            break;
        if (next + 1 == words.size())
            return usageError("option " + word + " needs an argument");
        *option = words[++next];
    }
    if (next == words.size())
        return usage();
    const std::string command = words[next];
    const std::vector<std::string> arguments(words.begin() + static_cast<std::ptrdiff_t>(next) + 1, words.end());

    choice.serverSocket = adbhost::environmentValue("ADB_SERVER_SOCKET");
    choice.serverAddress = adbhost::environmentValue("ANDROID_ADB_SERVER_ADDRESS");
    choice.serverPort = adbhost::environmentValue("ANDROID_ADB_SERVER_PORT");
    std::string error;
    const auto serverSocket = adbhost::chooseServerSocket(choice, error);
    if (!serverSocket)
        return usageError(error);
    if (const auto wrong = argumentsError(command, arguments))
        return usageError(*wrong);
    const auto server = adbhost::parseServerSocket(*serverSocket, error);
    if (!server) {
        // adb finds an unusable server socket only when it tries to connect, and
        // reports it as it reports a server that is not there.
        const std::string line = "cannot connect to daemon at " + *serverSocket + ": " + error;
        if (command == "kill-server") {
            std::fprintf(stderr, "%s\n", line.c_str());
            return 0;
        }
        std::fprintf(stderr, "error: %s\n", line.c_str());
        return command == "start-server" ? 255 : 1;
    }

    if (command == "start-server")
        return startServer(*server);
    if (command == "kill-server")
        return killServer(*server);
    if (command == "connect")
        return connectDevice(*server, arguments);
    if (command == "disconnect")
        return disconnectDevice(*server, arguments);
    return listDevices(*server, arguments);
}
