#pragma once

#include "tests/e2e/fake_adbd/file_store.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace fakeadbd {

// The device side of one `sync:` stream, version 1 of the file transfer
// protocol: STAT, LIST, SEND (DATA... DONE), RECV and QUIT. Requests arrive
// as the host writes them, cut anywhere; replies are appended to the output
// in the order the requests came.
class SyncSession {
public:
    explicit SyncSession(FileStore& store);

    // Consumes `bytes` written by the host and appends the replies to `out`.
    // Returns false once the session is over (QUIT, or a request it cannot
    // follow, after which a FAIL reply is in `out`); the stream is then to
    // be closed once `out` is delivered.
    bool feed(std::string_view bytes, std::string& out);

private:
    enum class State { Request, Sending, Over };

    // Handles as many whole requests as m_input holds.
    void process(std::string& out);
    // One request whose 8-byte head and `length` bytes of argument are in.
    void handleRequest(std::uint32_t id, const std::string& argument, std::string& out);
    void fail(const std::string& message, std::string& out);

    FileStore& m_store;
    State m_state = State::Request;
    std::string m_input;
    std::size_t m_inputPos = 0;
    std::string m_sendPath;
    std::uint32_t m_sendMode = 0;
    std::string m_sendContent;
};

}  // namespace fakeadbd
