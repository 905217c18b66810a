#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace service {

// The most of a reply's status line and headers (up to and including the
// blank line that ends them) that is read: 64 KiB. The service's replies
// carry a few hundred bytes of headers; a head past this is a failed call.
inline constexpr std::size_t kMaxReplyHeadBytes = 64 * 1024;

// The longest line of a chunked body's framing (a chunk's size line, a
// trailer line) that is read: 4 KiB; longer is a failed call.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

// Reads one HTTP/1.1 reply from the bytes of its connection, as they
// arrive, and keeps no more of its body than `maxBody` bytes: a body that
// announces more (by Content-Length or by the size of one chunk) is refused
// at the announcement, and one that grows past it is refused at the byte
// that passes it. Informational replies (1xx) before the real one are
// skipped. The body may come with a Content-Length, chunked (the last
// transfer coding "chunked"; chunk extensions and trailers are read and
// dropped), or until the connection ends; a reply to which no body belongs
// (status 204 or 304) ends with its head. Pure: no I/O.
class HttpReplyReader {
public:
    enum class State {
        Reading,  // more bytes are needed
        Done,     // the whole reply has arrived: status, headers and body
        Failed,   // a bound was passed, or the bytes are not an HTTP reply
    };

    explicit HttpReplyReader(std::size_t maxBody);

    // Takes the next bytes of the connection; returns the state after them.
    // Bytes after a whole reply are ignored.
    State feed(std::string_view bytes);

    // The connection ended: a body read until the end is then whole; any
    // other reply that is not yet whole has failed.
    State end();

    State state() const { return m_state; }
    int status() const { return m_status; }
    // The value of the first header named `name` (any letter case), trimmed;
    // nothing when there is none.
    std::optional<std::string> header(std::string_view name) const;
    const std::string& body() const { return m_body; }

private:
    enum class Framing { Length, Chunked, UntilEnd, None };
    enum class Step { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer };

    State fail();
    bool readHead(std::string_view head);
    // Each takes what it can from `bytes` and removes it; false on failure.
    bool takeBody(std::string_view& bytes);
    bool takeChunked(std::string_view& bytes);
    // Collects one framing line; true with `line` set once it is complete.
    bool takeLine(std::string_view& bytes, std::size_t maxBytes, std::optional<std::string>& line);

    std::size_t m_maxBody;
    State m_state = State::Reading;
    Step m_step = Step::Head;
    std::string m_pending;  // an unfinished head or framing line
    int m_status = 0;
    std::string m_head;     // the header lines of the real reply
    Framing m_framing = Framing::UntilEnd;
    unsigned long long m_remaining = 0;  // of the body (Length) or of the chunk (ChunkData)
    std::string m_body;
};

}  // namespace service
