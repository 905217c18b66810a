#pragma once

#include "tests/e2e/adb_host_client/server_address.h"
#include "tests/e2e/adb_host_client/platform.h"

#include <chrono>
#include <optional>
#include <string>

namespace adbhost {

// The adb server's host ("smart socket") protocol, client side. A request
// is the service name behind its length in four hex digits ("000chost:version");
// the server answers "OKAY" or "FAIL", then, for most services, a reply in
// the same length-prefixed form (for FAIL: the reason).

// How long a connection to the server may take to open.
inline constexpr std::chrono::milliseconds kConnectLimit{10000};

// Opens a connection to the server. Nothing when it cannot, with `error`
// saying so as adb does: "cannot connect to daemon at SOCKET: REASON".
std::optional<TcpStream> connectToServer(const ServerAddress& server, std::string& error);

// Sends `service` as one request.
bool sendRequest(TcpStream& stream, const std::string& service, std::string& error);

// Reads the status: true for OKAY; false for FAIL (with the server's reason
// in `error`), for anything else and when nothing comes within `limit`.
bool readStatus(TcpStream& stream, std::chrono::milliseconds limit, std::string& error);

// Reads one length-prefixed reply into `reply`, waiting at most `limit` in all.
bool readReply(TcpStream& stream, std::chrono::milliseconds limit, std::string& reply, std::string& error);

// Waits at most `limit` until the server closes the connection.
bool waitForClose(TcpStream& stream, std::chrono::milliseconds limit, std::string& error);

// What became of one request that expects a reply.
enum class QueryOutcome {
    Answered,  // OKAY and a reply
    Refused,   // FAIL, or a reply that breaks the protocol
    NoServer,  // no connection to the server
};

// Connects, asks for `service`, and reads the status and reply, each read
// bounded by `replyLimit`. `text` is the reply when Answered, the reason
// otherwise.
QueryOutcome query(const ServerAddress& server, const std::string& service, std::chrono::milliseconds replyLimit,
                   std::string& text);

}  // namespace adbhost
