/*
 * Carries out requests to the adb server over a TcpStream and turns each failure into one line of
 * text in `error`. query() runs a whole exchange on a connection of its own: connectToServer(),
 * sendRequest(), readStatus(), then readReply(). That order matters, because bytes come straight
 * off the stream and nothing is buffered between calls, so each step must consume exactly its own
 * part of the answer. Each reading function fixes one deadline at its start and spends it across
 * its reads, so a trickle of bytes does not restart the clock.
 */
#include "tests/e2e/adb_host_client/host_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace adbhost {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    // Rounded up: a wait cut short by the rounding would end before the
    // deadline and be taken for some other failure.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already past gives zero, not a negative wait. receive() still tries the socket
    // once then, so bytes that have already arrived are returned.
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Reads exactly `size` bytes before `deadline`. A server that closes early
// breaks the protocol: `whatFor` names what was being read, as adb does.
bool readExactly(TcpStream& stream, std::size_t size, Clock::time_point deadline, std::chrono::milliseconds limit,
                 const std::string& whatFor, std::string& out, std::string& error)
{
    out.clear();
    char buffer[4096];
    while (out.size() < size) {
        std::string reason;
        // Asks for no more than is missing: 5000 bytes take at most 4096 and then the rest.
        // Reading further would swallow the start of the next field.
        const std::size_t wanted = std::min(sizeof buffer, size - out.size());
        const auto received = stream.receive(buffer, wanted, remaining(deadline), reason);
        if (!received) {
            // receive() measures its own bound from the time left; name the whole one.
            error = "protocol fault (couldn't read " + whatFor + "): "
                    + (Clock::now() >= deadline ? timedOutAfter(limit) : reason);
            return false;
        }
        // `wanted` is at least 1 inside the loop, so a count of 0 can only mean that the peer has
        // closed its side.
        if (*received == 0) {
            error = "protocol fault (couldn't read " + whatFor + "): connection closed by the adb server";
            return false;
        }
        out.append(buffer, *received);
    }
    return true;
}

// Folds the digits from left to right in base 16, in either case: "001f" gives 0, 0, 1, then 1 *
// 16 + 15 = 31. The value stays within 65535 because the one caller passes exactly four
// characters.
std::optional<std::size_t> parseHexLength(const std::string& text)
{
    std::size_t value = 0;
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        value = value * 16 + static_cast<std::size_t>(std::isdigit(static_cast<unsigned char>(c))
                                                          ? c - '0'
                                                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    return value;
}

// The one deadline covers both the length and the text. A length of "0000" succeeds with an empty
// reply and does not touch the stream again.
bool readLengthPrefixed(TcpStream& stream, Clock::time_point deadline, std::chrono::milliseconds limit,
                        std::string& reply, std::string& error)
{
    std::string lengthText;
    if (!readExactly(stream, 4, deadline, limit, "status length", lengthText, error))
        return false;
    const auto length = parseHexLength(lengthText);
    if (!length) {
        error = "protocol fault (bad status length '" + lengthText + "')";
        return false;
    }
    return readExactly(stream, *length, deadline, limit, "status message", reply, error);
}

}  // namespace

std::optional<TcpStream> connectToServer(const ServerAddress& server, std::string& error)
{
    std::string reason;
    // The limit holds for each resolved address, so a name with two silent addresses can take 20
    // seconds to fail.
    auto stream = TcpStream::connect(server.host, server.port, kConnectLimit, reason);
    if (stream)
        return stream;
    // adb words a refusal on its loopback client bare and names the
    // endpoint for any other host.
    if (server.host == "localhost")
        error = "cannot connect to daemon at " + server.serverSocket + ": " + reason;
    else
        error = "cannot connect to daemon at " + server.serverSocket + ": failed to connect to '" + server.host + ":"
                + std::to_string(server.port) + "': " + reason;
    return std::nullopt;
}

bool sendRequest(TcpStream& stream, const std::string& service, std::string& error)
{
    // Four hex digits reach 0xffff at most; a longer name would need a fifth digit, for which
    // `length` below has no room.
    if (service.empty() || service.size() > 0xffff) {
        error = "bad service name length (" + std::to_string(service.size()) + ")";
        return false;
    }
    char length[5];
    std::snprintf(length, sizeof length, "%04x", static_cast<unsigned>(service.size()));
    std::string reason;
    if (!stream.sendAll(length + service, kConnectLimit, reason)) {
        error = "write failure during connection: " + reason;
        return false;
    }
    return true;
}

bool readStatus(TcpStream& stream, std::chrono::milliseconds limit, std::string& error)
{
    const auto deadline = Clock::now() + limit;
    std::string status;
    if (!readExactly(stream, 4, deadline, limit, "status", status, error))
        return false;
    if (status == "OKAY")
        return true;
    if (status != "FAIL") {
        char text[64];
        // The casts keep a byte such as 0x80 from being widened as a negative char and printed as
        // ffffff80.
        std::snprintf(text, sizeof text, "protocol fault (status %02x %02x %02x %02x?!)",
                      static_cast<unsigned char>(status[0]), static_cast<unsigned char>(status[1]),
                      static_cast<unsigned char>(status[2]), static_cast<unsigned char>(status[3]));
        error = text;
        return false;
    }
    std::string reason;
    // When the reason itself cannot be read, `error` keeps the protocol fault from that attempt
    // instead.
    if (!readLengthPrefixed(stream, deadline, limit, reason, error))
        return false;
    error = reason;
    return false;
}

bool readReply(TcpStream& stream, std::chrono::milliseconds limit, std::string& reply, std::string& error)
{
    return readLengthPrefixed(stream, Clock::now() + limit, limit, reply, error);
}

bool waitForClose(TcpStream& stream, std::chrono::milliseconds limit, std::string& error)
{
    const auto deadline = Clock::now() + limit;
    char buffer[256];
    for (;;) {
        std::string reason;
        // Whatever the server still sends is read and dropped; only the end of the connection
        // counts.
        const auto received = stream.receive(buffer, sizeof buffer, remaining(deadline), reason);
        if (received && *received == 0)
            return true;
        if (!received) {
            // receive() reports a timeout and a broken connection alike as nothing, so the clock
            // has to tell them apart.
            if (Clock::now() < deadline)
                return true;  // a reset ends the connection as well
            error = "the adb server did not close the connection: " + timedOutAfter(limit);
            return false;
        }
    }
}

QueryOutcome query(const ServerAddress& server, const std::string& service, std::chrono::milliseconds replyLimit,
                   std::string& text)
{
    std::string error;
    auto stream = connectToServer(server, error);
    if (!stream) {
        text = error;
        return QueryOutcome::NoServer;
    }
    std::string reply;
    // The chain stops at the first failure, whose text is then in `error`; a failed send counts as
    // Refused too. `replyLimit` starts anew for the status and for the reply, so 5000 ms allows
    // the two about 10 seconds together.
    if (!sendRequest(*stream, service, error) || !readStatus(*stream, replyLimit, error)
        || !readReply(*stream, replyLimit, reply, error)) {
        text = error;
        return QueryOutcome::Refused;
    }
    text = reply;
    return QueryOutcome::Answered;
}

}  // namespace adbhost
