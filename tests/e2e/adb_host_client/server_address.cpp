/*
 * Settles which adb server to talk to and splits that answer into host and port.
 * chooseServerSocket turns options and environment into one "tcp:" text, and parseServerSocket
 * takes such a text apart. A socket text given whole is passed through unchecked, so a bad one is
 * reported only when it is parsed. Both put their reason in `error` when they return nothing, and
 * both check ports with parsePort.
 */
#include "tests/e2e/adb_host_client/server_address.h"

#include <cctype>

namespace adbhost {
namespace {

constexpr int kDefaultPort = 5037;

// A decimal port in 1..65535 with nothing around it.
std::optional<std::uint16_t> parsePort(const std::string& text)
{
    // Five digits at most keep the value within 99999, so the sum below cannot overflow: "00080"
    // gives 80, "000080" is refused.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    long value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::string> chooseServerSocket(const ServerChoice& choice, std::string& error)
{
    const bool anyOption = choice.hostOption || choice.portOption || choice.socketOption;
    if (choice.socketOption && (choice.hostOption || choice.portOption)) {
        error = "-L is incompatible with -H or -P";
        return std::nullopt;
    }
    if (choice.socketOption)
        return choice.socketOption;
    if (!anyOption && choice.serverSocket)
        return choice.serverSocket;

    // Host and port are settled separately, so -H alone still takes its port from the environment.
    const std::optional<std::string> host = choice.hostOption ? choice.hostOption : choice.serverAddress;
    const std::optional<std::string> portText = choice.portOption ? choice.portOption : choice.serverPort;
    int port = kDefaultPort;
    // An empty port text counts as not given and leaves 5037.
    if (portText && !portText->empty()) {
        const auto parsed = parsePort(*portText);
        if (!parsed) {
            error = "$ANDROID_ADB_SERVER_PORT must be a positive number less than 65535: got \"" + *portText + "\"";
            return std::nullopt;
        }
        port = *parsed;
    }
    if (host)
        return "tcp:" + *host + ":" + std::to_string(port);
    return "tcp:" + std::to_string(port);
}

std::optional<ServerAddress> parseServerSocket(const std::string& serverSocket, std::string& error)
{
    const std::string prefix = "tcp:";
    if (serverSocket.compare(0, prefix.size(), prefix) != 0) {
        error = "unknown socket specification: " + serverSocket;
        return std::nullopt;
    }
    const std::string rest = serverSocket.substr(prefix.size());
    // The last colon splits off the port: "localhost:5038" gives host "localhost" and port text
    // "5038".
    const auto colon = rest.rfind(':');
    ServerAddress address;
    address.serverSocket = serverSocket;
    address.host = colon == std::string::npos ? "localhost" : rest.substr(0, colon);
    const std::string portText = colon == std::string::npos ? rest : rest.substr(colon + 1);
    const auto port = parsePort(portText);
    // An empty host, as in "tcp::5037", is refused with the same message as a bad port.
    if (!port || address.host.empty()) {
        error = "bad port number '" + portText + "' in '" + rest + "'";
        return std::nullopt;
    }
    address.port = *port;
    return address;
}

}  // namespace adbhost
