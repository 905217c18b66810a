#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace adbhost {

// Where the adb server listens, and how adb names that place in its
// messages ("tcp:5037", "tcp:localhost:5038").
struct ServerAddress {
    std::string serverSocket;
    std::string host;
    std::uint16_t port = 0;
};

// What picks the server, as adb's client takes it: the -H, -P and -L
// options, and the environment.
struct ServerChoice {
    std::optional<std::string> hostOption;    // -H
    std::optional<std::string> portOption;    // -P
    std::optional<std::string> socketOption;  // -L
    std::optional<std::string> serverSocket;  // $ADB_SERVER_SOCKET
    std::optional<std::string> serverAddress; // $ANDROID_ADB_SERVER_ADDRESS
    std::optional<std::string> serverPort;    // $ANDROID_ADB_SERVER_PORT
};

// The server socket adb would use for `choice`: any option wins over the whole
// environment; otherwise $ADB_SERVER_SOCKET wins over the address and port
// variables; with nothing given, "tcp:5037". Nothing, with `error` worded as
// adb words it, when the port given is not a number in 1..65535.
std::optional<std::string> chooseServerSocket(const ServerChoice& choice, std::string& error);

// Reads a TCP socket text, "tcp:PORT" (on localhost) or "tcp:HOST:PORT".
// Nothing, with `error` worded as adb words it, for any other form.
std::optional<ServerAddress> parseServerSocket(const std::string& serverSocket, std::string& error);

}  // namespace adbhost
