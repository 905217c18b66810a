#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace adbhost {

// The system-specific part of adb_host_client, implemented once per system
// by platform_posix.cpp and platform_win.cpp.

// The value of the environment variable `name`; nothing when it is not set.
std::optional<std::string> environmentValue(const char* name);

// One TCP connection to the adb server, in which every wait has a bound.
// Move-only; the handle is closed exactly once, when the owner goes.
class TcpStream {
public:
    TcpStream() = default;
    ~TcpStream();
    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // Connects to `host` (a name or a numeric address, IPv4 or IPv6) on
    // `port`, trying each address the resolver gives in turn, and waits at
    // most `limit` for each attempt. On failure `error` holds the reason the
    // way adb words it ("Connection refused", the system's text) and the
    // stream holds nothing.
    static std::optional<TcpStream> connect(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds limit, std::string& error);

    // Sends every byte, waiting at most `limit` in all.
    bool sendAll(const std::string& data, std::chrono::milliseconds limit, std::string& error);

    // Waits at most `limit` for bytes and receives at most `capacity` of
    // them: the count, 0 when the peer has closed its side, nothing (with
    // `error` set) on a failure or when the time is up.
    std::optional<std::size_t> receive(char* buffer, std::size_t capacity, std::chrono::milliseconds limit,
                                       std::string& error);

private:
    explicit TcpStream(std::intptr_t handle) : m_handle(handle) {}
    void close() noexcept;

    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t m_handle = kNoHandle;
};

// The reason given when a wait of `limit` ran out.
inline std::string timedOutAfter(std::chrono::milliseconds limit)
{
    return "no answer within " + std::to_string(limit.count()) + " ms";
}

}  // namespace adbhost
