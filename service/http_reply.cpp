#include "service/http_reply.h"

#include <algorithm>
#include <cctype>

namespace service {
namespace {

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool sameLetters(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A number of digits in `base` (10 or 16) with no sign or blank; nothing
// when it is empty, holds anything else, or passes `max`.
std::optional<unsigned long long> readNumber(std::string_view text, unsigned base, unsigned long long max)
{
    if (text.empty())
        return std::nullopt;
    unsigned long long value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (value > (max - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

// Where the head ends in `text` (just after the blank line), looking from
// `from` on; nothing when it does not end there yet.
std::optional<std::size_t> headEnd(const std::string& text, std::size_t from)
{
    for (std::size_t at = text.find('\n', from); at != std::string::npos; at = text.find('\n', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] == '\n')
            return at + 2;
        if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n')
            return at + 3;
    }
    return std::nullopt;
}

}  // namespace

HttpReplyReader::HttpReplyReader(std::size_t maxBody) : m_maxBody(maxBody) {}

HttpReplyReader::State HttpReplyReader::fail()
{
    m_state = State::Failed;
    m_body.clear();
    m_pending.clear();
    return m_state;
}

HttpReplyReader::State HttpReplyReader::feed(std::string_view bytes)
{
    while (m_state == State::Reading && !bytes.empty()) {
        if (m_step == Step::Head) {
            const std::size_t before = m_pending.size();
            const std::size_t taken = std::min(bytes.size(), kMaxReplyHeadBytes - before);
            m_pending.append(bytes.data(), taken);
            const std::optional<std::size_t> end = headEnd(m_pending, before < 2 ? 0 : before - 2);
            if (!end) {
                if (m_pending.size() >= kMaxReplyHeadBytes)
                    return fail();
                bytes.remove_prefix(taken);
                continue;
            }
            bytes.remove_prefix(*end - before);
            const std::string head = m_pending.substr(0, *end);
            m_pending.clear();
            if (!readHead(head))
                return fail();
        } else if (m_step == Step::Body) {
            if (!takeBody(bytes))
                return fail();
        } else if (!takeChunked(bytes)) {
            return fail();
        }
    }
    return m_state;
}

HttpReplyReader::State HttpReplyReader::end()
{
    if (m_state != State::Reading)
        return m_state;
    if (m_step == Step::Body && m_framing == Framing::UntilEnd) {
        m_state = State::Done;
        return m_state;
    }
    return fail();
}

std::optional<std::string> HttpReplyReader::header(std::string_view name) const
{
    std::string_view rest = m_head;
    while (!rest.empty()) {
        const std::size_t lineEnd = rest.find('\n');
        const std::string_view line = rest.substr(0, lineEnd);
        rest.remove_prefix(lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && sameLetters(trimmed(line.substr(0, colon)), name))
            return std::string(trimmed(line.substr(colon + 1)));
    }
    return std::nullopt;
}

bool HttpReplyReader::readHead(std::string_view head)
{
    // "HTTP/1.1 200 OK": the version, then three digits.
    const std::size_t lineEnd = head.find('\n');
    const std::string_view statusLine = trimmed(head.substr(0, lineEnd));
    if (statusLine.substr(0, 5) != "HTTP/")
        return false;
    const std::size_t space = statusLine.find(' ');
    if (space == std::string_view::npos)
        return false;
    const std::string_view code = statusLine.substr(space + 1, 3);
    const std::optional<unsigned long long> status = readNumber(code, 10, 999);
    if (code.size() != 3 || !status || (statusLine.size() > space + 4 && statusLine[space + 4] != ' '))
        return false;
    m_status = static_cast<int>(*status);
    m_head = std::string(head.substr(lineEnd + 1));
    if (m_status == 101)
        return false;  // a switch to another protocol was never asked for
    if (m_status >= 100 && m_status < 200) {
        m_step = Step::Head;  // the real reply follows
        return true;
    }

    if (const std::optional<std::string> codings = header("Transfer-Encoding")) {
        // Chunked when it is the last coding; otherwise the body ends with
        // the connection.
        const std::size_t comma = codings->rfind(',');
        const std::string_view last = trimmed(std::string_view(*codings).substr(comma == std::string::npos ? 0 : comma + 1));
        m_framing = sameLetters(last, "chunked") ? Framing::Chunked : Framing::UntilEnd;
    } else if (const std::optional<std::string> length = header("Content-Length")) {
        const std::optional<unsigned long long> size = readNumber(*length, 10, ~0ULL);
        if (!size || *size > m_maxBody)
            return false;
        m_framing = Framing::Length;
        m_remaining = *size;
    }
    if (m_status == 204 || m_status == 304 || (m_framing == Framing::Length && m_remaining == 0)) {
        m_framing = Framing::None;
        m_state = State::Done;
        return true;
    }
    m_step = m_framing == Framing::Chunked ? Step::ChunkSize : Step::Body;
    return true;
}

bool HttpReplyReader::takeBody(std::string_view& bytes)
{
    if (m_framing == Framing::Length) {
        const std::size_t taken = static_cast<std::size_t>(std::min<unsigned long long>(m_remaining, bytes.size()));
        m_body.append(bytes.data(), taken);
        bytes.remove_prefix(taken);
        m_remaining -= taken;
        if (m_remaining == 0)
            m_state = State::Done;
        return true;
    }
    if (bytes.size() > m_maxBody - m_body.size())
        return false;
    m_body.append(bytes.data(), bytes.size());
    bytes = {};
    return true;
}

bool HttpReplyReader::takeLine(std::string_view& bytes, std::size_t maxBytes, std::optional<std::string>& line)
{
    const std::size_t lineEnd = bytes.find('\n');
    const std::size_t taken = lineEnd == std::string_view::npos ? bytes.size() : lineEnd;
    if (taken > maxBytes - std::min(maxBytes, m_pending.size()))
        return false;
    m_pending.append(bytes.data(), taken);
    bytes.remove_prefix(lineEnd == std::string_view::npos ? taken : taken + 1);
    if (lineEnd != std::string_view::npos) {
        if (!m_pending.empty() && m_pending.back() == '\r')
            m_pending.pop_back();
        line = std::move(m_pending);
        m_pending.clear();
    }
    return true;
}

bool HttpReplyReader::takeChunked(std::string_view& bytes)
{
    if (m_step == Step::ChunkData) {
        const std::size_t taken = static_cast<std::size_t>(std::min<unsigned long long>(m_remaining, bytes.size()));
        m_body.append(bytes.data(), taken);
        bytes.remove_prefix(taken);
        m_remaining -= taken;
        if (m_remaining == 0)
            m_step = Step::ChunkEnd;
        return true;
    }
    std::optional<std::string> line;
    if (!takeLine(bytes, kMaxChunkLineBytes, line))
        return false;
    if (!line)
        return true;
    switch (m_step) {
    case Step::ChunkSize: {
        // "1a2b;name=value": the size in hex, then extensions, dropped. A
        // chunk larger than the room left is refused at its announcement.
        const std::string_view text = trimmed(std::string_view(*line).substr(0, line->find(';')));
        const std::optional<unsigned long long> size = readNumber(text, 16, m_maxBody - m_body.size());
        if (!size)
            return false;
        m_remaining = *size;
        m_step = *size == 0 ? Step::Trailer : Step::ChunkData;
        return true;
    }
    case Step::ChunkEnd:
        m_step = Step::ChunkSize;
        return line->empty();
    case Step::Trailer:
        // Trailer fields are dropped; together they are held to the head's bound.
        if (line->empty())
            m_state = State::Done;
        else if ((m_remaining += line->size() + 2) > kMaxReplyHeadBytes)
            return false;
        return true;
    default:
        return false;
    }
}

}  // namespace service
