// Stands in for adb in the tests, on Linux and on Windows alike. A test
// copies it to ADB/adb (ADB\adb.exe) in a temporary directory and steers it
// through files beside it:
//
//   calls.log   appended: "start|<arg>|<arg>|..." when it begins and
//               "end|..." when it ends (start-server only with
//               record-server)
//   record-server  start-server is recorded in calls.log too, and first
//               waits the seconds this file holds (a server taking its
//               time to come up)
//   listing     `devices` prints these bytes; "* daemon ..." goes to stderr
//   reply       `connect`/`disconnect` print these bytes instead of
//               "<command>ed to <endpoint>"; "error noise" goes to stderr
//   delay       seconds `connect`/`disconnect` wait before they answer
//   together    N: `connect`/`disconnect` then wait (20 s at most) until N
//               runs of that command have started
//   probe       if present, `connect HOST:PORT` really connects, sends
//               "ping\n" and appends "<endpoint> <first reply line>" (or
//               "refused", "silent") to connects.log, then prints
//               "connected to <endpoint>"
//   flood       `connect`/`disconnect` write lines to standard output
//               without pause until they are killed
//   hang-<cmd>  that command (start-server too) records "hang|..." and
//               never answers: it connects to the loopback port in
//               hang-port and waits there until the test closes it
//   server-gone  the first connect, disconnect or start-server that finds
//               it removes it and writes "* daemon not running; starting
//               now at tcp:5037" and "* daemon started successfully" on
//               stderr, as adb does when it starts a server
//   starts-server  every command but start-server first starts a detached
//               `adb hold`, as adb starts its server when none runs
//
// `descriptors` prints the descriptors open in it ("0 1 2" when it was
// given nothing but its standard streams).
// `hold` appends its process id to servers.log and sleeps for ten
// minutes: a long-running process with adb's name.
// On Windows every run also appends "none" or "window" to console.log:
// whether it was given a console window of its own.
#include <chrono>
#include <fstream>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/socket.h"
#include "tests/adb/stand_in_platform.h"

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void record(const fs::path& here, const std::string& what, const std::vector<std::string>& arguments)
{
    std::string line = what;
    for (const std::string& argument : arguments)
        line += "|" + argument;
    appendWhole((here / "calls.log").string(), line + '\n');
}

void sleepSeconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// What a real client of the relay would see: the first line the endpoint
// sends back to "ping", within ten seconds.
std::string probe(const std::string& endpoint)
{
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos)
        return "refused";
    relay::Socket socket;
    if (auto opened = relay::Socket::openTcp())
        socket = std::move(opened.value());
    int port = -1;
    std::istringstream(endpoint.substr(colon + 1)) >> port;
    if (!socket.isOpen() || socket.connect(endpoint.substr(0, colon), port))
        return "refused";
    if (socket.sendAll("ping\n", 5))
        return "refused";
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reply.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto ready = relay::waitReadable({&socket}, left);
        if (!ready || ready.value().empty())
            return reply.empty() ? "silent" : reply;
        char buffer[256];
        const auto got = socket.receive(buffer, sizeof buffer);
        if (!got || got.value() == 0)
            break;
        reply.append(buffer, got.value());
    }
    return reply.substr(0, reply.find('\n'));
}

// Waits on the test's loopback port until the test closes the connection.
int hangForGood(const fs::path& here)
{
    int port = -1;
    if (const auto text = readFile(here / "hang-port"))
        std::istringstream(*text) >> port;
    auto opened = relay::Socket::openTcp();
    if (!opened || opened.value().connect("127.0.0.1", port))
        return 1;
    char byte;
    while (true) {
        const auto got = opened.value().receive(&byte, 1);
        if (!got || got.value() == 0)
            return 0;
    }
}

}  // namespace

// Waits until calls.log holds `count` starts of `command`, 20 s at most.
void awaitStarts(const fs::path& here, const std::string& command, int count)
{
    const std::string prefix = "start|" + command + "|";
    for (int round = 0; round < 400; ++round) {
        int started = 0;
        std::istringstream log(readFile(here / "calls.log").value_or(std::string()));
        for (std::string line; std::getline(log, line);)
            started += line.rfind(prefix, 0) == 0 ? 1 : 0;
        if (started >= count)
            return;
        sleepSeconds(0.05);
    }
}

int main(int argc, char** argv)
{
    useBinaryOutput();
    const fs::path here = fs::absolute(fs::path(argv[0])).parent_path();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::string command = arguments.empty() ? std::string() : arguments[0];

    if (!command.empty() && fs::exists(here / ("hang-" + command))) {
        record(here, "hang", arguments);
        return hangForGood(here);
    }
    // One run only takes the removal, as one adb client wins the start.
    std::error_code removal;
    if ((command == "start-server" || command == "connect" || command == "disconnect")
        && fs::remove(here / "server-gone", removal))
        std::cerr << "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n";
    // Connects first make sure the server runs; most tests do not look at
    // that.
    if (command == "start-server") {
        if (const auto seconds = readFile(here / "record-server")) {
            record(here, "start", arguments);
            sleepSeconds(std::stod(*seconds));
            record(here, "end", arguments);
        }
        return 0;
    }

    record(here, "start", arguments);
    if (command != "hold" && fs::exists(here / "starts-server"))
        startDetached(fs::absolute(fs::path(argv[0])).string(), {"hold"});
    if (const char* console = standInConsoleState())
        appendWhole((here / "console.log").string(), std::string(console) + '\n');

    if (command == "devices") {
        std::cerr << "* daemon not running; starting now\n";
        if (const auto listing = readFile(here / "listing"))
            std::cout << *listing;
    } else if ((command == "connect" || command == "disconnect") && arguments.size() >= 2) {
        if (const auto delay = readFile(here / "delay"))
            sleepSeconds(std::stod(*delay));
        if (const auto together = readFile(here / "together"))
            awaitStarts(here, command, std::stoi(*together));
        if (fs::exists(here / "flood")) {
            const std::string line(1000, 'f');
            while (std::cout)
                std::cout << line << '\n';
        }
        if (command == "connect" && fs::exists(here / "probe")) {
            appendWhole((here / "connects.log").string(), arguments[1] + ' ' + probe(arguments[1]) + '\n');
            std::cout << "connected to " << arguments[1] << '\n';
        } else if (const auto reply = readFile(here / "reply")) {
            std::cout << *reply;
        } else {
            std::cout << command << "ed to " << arguments[1] << '\n';
        }
        std::cerr << "error noise\n";
    } else if (command == "descriptors") {
        std::cout << openDescriptors() << '\n';
    } else if (command == "hold") {
        appendWhole((here / "servers.log").string(), currentProcessId() + '\n');
        sleepSeconds(600);
    }
    std::cout.flush();
    record(here, "end", arguments);
    return 0;
}
