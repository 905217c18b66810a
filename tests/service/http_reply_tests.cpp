#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/http_reply.h"

namespace {

using service::HttpReplyReader;
using State = HttpReplyReader::State;

constexpr std::size_t kBound = 16;

struct Case {
    const char* name;
    std::string bytes;  // the whole connection
    State expected;     // after the bytes and the connection's end
    std::string body;   // when Done
};

// Reads `bytes` in pieces of `piece` bytes, then the end.
HttpReplyReader readAll(const std::string& bytes, std::size_t piece)
{
    HttpReplyReader reader(kBound);
    for (std::size_t at = 0; at < bytes.size() && reader.state() == State::Reading; at += piece)
        reader.feed(std::string_view(bytes).substr(at, piece));
    reader.end();
    return reader;
}

// Every framing and bound, read whole and a byte at a time (each framing
// line and the head then arrive split at every point).
TEST(HttpReplyReader, ReadsEachFramingAndRefusesWhatPassesTheBound)
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::vector<Case> cases = {
        {"length", ok + "Content-Length: 5\r\n\r\nhello", State::Done, "hello"},
        {"length at the bound", ok + "Content-Length: 16\r\n\r\n" + std::string(16, 'x'), State::Done, std::string(16, 'x')},
        {"length past the bound", ok + "Content-Length: 17\r\n\r\n" + std::string(17, 'x'), State::Failed, ""},
        {"length of 2^64", ok + "Content-Length: 18446744073709551616\r\n\r\n", State::Failed, ""},
        {"length not a number", ok + "Content-Length: 5, 5\r\n\r\nhello", State::Failed, ""},
        {"length cut short", ok + "Content-Length: 5\r\n\r\nhel", State::Failed, ""},
        {"bytes after the length ignored", ok + "Content-Length: 2\r\n\r\nhello", State::Done, "he"},
        {"until the end", ok + "\r\nhello", State::Done, "hello"},
        {"until the end, past the bound", ok + "\r\n" + std::string(17, 'x'), State::Failed, ""},
        {"bare line feeds", "HTTP/1.0 200 OK\nContent-Length: 2\n\nhi", State::Done, "hi"},
        {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\n123\r\n0\r\nT: v\r\n\r\n",
         State::Done, "hello123"},
        {"chunked after another coding", ok + "Transfer-Encoding: gzip, Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", State::Done, "hi"},
        {"chunked wins over a length", ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
         State::Done, "hi"},
        {"chunks to the bound", ok + "Transfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n",
         State::Done, "1234567812345678"},
        {"chunks past the bound", ok + "Transfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n", State::Failed, ""},
        {"a chunk of 2^63 - 1", ok + "Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nxxxx", State::Failed, ""},
        {"a chunk past 64 bits", ok + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", State::Failed, ""},
        {"a size that is no number", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", State::Failed, ""},
        {"a chunk without its line end", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nhixx\r\n0\r\n\r\n", State::Failed, ""},
        {"chunks cut short", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n", State::Failed, ""},
        {"a size line past its bound", ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'e') + "\r\n",
         State::Failed, ""},
        {"trailers past the head's bound",
         ok + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + [] {
             std::string lines;
             for (int i = 0; i < 100; ++i)
                 lines += "T: " + std::string(1000, 'v') + "\r\n";
             return lines;
         }() + "\r\n",
         State::Failed, ""},
        {"informational first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nhi", State::Done, "hi"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", State::Done, ""},
        {"an error status with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", State::Done, "no"},
        {"a switch of protocol", "HTTP/1.1 101 Switching Protocols\r\n\r\n", State::Failed, ""},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", State::Failed, ""},
        {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", State::Failed, ""},
        {"a head past its bound", ok + "X: " + std::string(service::kMaxReplyHeadBytes, 'v') + "\r\n\r\n", State::Failed, ""},
        {"a head never ended", ok + "Content-Length: 2\r\n", State::Failed, ""},
        {"nothing", "", State::Failed, ""},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {c.bytes.size() + 1, std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            const HttpReplyReader reader = readAll(c.bytes, piece);
            EXPECT_EQ(reader.state(), c.expected);
            EXPECT_EQ(reader.body(), c.body);
        }
    }
}

TEST(HttpReplyReader, HeadersAreFoundByNameInAnyLetterCase)
{
    HttpReplyReader reader(kBound);
    reader.feed("HTTP/1.1 500 Oops\r\ncontent-TYPE:  text/plain; charset=latin1 \r\nX-Empty:\r\n\r\n");
    EXPECT_EQ(reader.status(), 500);
    EXPECT_EQ(reader.header("Content-Type"), "text/plain; charset=latin1");
    EXPECT_EQ(reader.header("x-empty"), "");
    EXPECT_EQ(reader.header("Content-Encoding"), std::nullopt);
    EXPECT_EQ(reader.end(), State::Done);
}

}  // namespace
