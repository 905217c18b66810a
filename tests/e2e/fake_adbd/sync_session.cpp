#include "tests/e2e/fake_adbd/sync_session.h"

#include <algorithm>
#include <cstdlib>

namespace fakeadbd {

namespace {

constexpr std::uint32_t syncId(const char (&letters)[5])
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(letters[0]))
        | static_cast<std::uint32_t>(static_cast<unsigned char>(letters[1])) << 8
        | static_cast<std::uint32_t>(static_cast<unsigned char>(letters[2])) << 16
        | static_cast<std::uint32_t>(static_cast<unsigned char>(letters[3])) << 24;
}

constexpr std::uint32_t kIdStat = syncId("STAT");
constexpr std::uint32_t kIdList = syncId("LIST");
constexpr std::uint32_t kIdSend = syncId("SEND");
constexpr std::uint32_t kIdRecv = syncId("RECV");
constexpr std::uint32_t kIdQuit = syncId("QUIT");
constexpr std::uint32_t kIdDent = syncId("DENT");
constexpr std::uint32_t kIdData = syncId("DATA");
constexpr std::uint32_t kIdDone = syncId("DONE");
constexpr std::uint32_t kIdOkay = syncId("OKAY");
constexpr std::uint32_t kIdFail = syncId("FAIL");

// The host refuses DATA chunks above this size, and sends none larger.
constexpr std::size_t kMaxDataChunk = 64 * 1024;
// Longest path a request may carry, as on a real device.
constexpr std::uint32_t kMaxPathLength = 1024;

constexpr std::uint32_t kModeRegularFile = 0100000;
constexpr std::uint32_t kModeDirectory = 0040000;

void putWord(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint32_t getWord(const std::string& in, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    return value;
}

}  // namespace

SyncSession::SyncSession(FileStore& store)
    : m_store(store)
{
}

bool SyncSession::feed(std::string_view bytes, std::string& out)
{
    if (m_state == State::Over)
        return false;
    m_input.append(bytes.data(), bytes.size());
    process(out);
    // Drop what was consumed so the buffer never grows past one request.
    m_input.erase(0, m_inputPos);
    m_inputPos = 0;
    return m_state != State::Over;
}

void SyncSession::process(std::string& out)
{
    while (m_state != State::Over && m_input.size() - m_inputPos >= 8) {
        const std::uint32_t id = getWord(m_input, m_inputPos);
        const std::uint32_t length = getWord(m_input, m_inputPos + 4);

        if (m_state == State::Sending) {
            if (id == kIdDone) {
                // DONE's second word is the file's modification time.
                m_inputPos += 8;
                m_store.put(m_sendPath, std::move(m_sendContent), m_sendMode, length);
                m_sendContent.clear();
                putWord(out, kIdOkay);
                putWord(out, 0);
                m_state = State::Request;
                continue;
            }
            if (id != kIdData || length > kMaxDataChunk) {
                fail("bad SEND chunk", out);
                return;
            }
            if (m_input.size() - m_inputPos - 8 < length)
                return;
            m_sendContent.append(m_input, m_inputPos + 8, length);
            m_inputPos += 8 + length;
            continue;
        }

        if (length > kMaxPathLength) {
            fail("path too long", out);
            return;
        }
        if (m_input.size() - m_inputPos - 8 < length)
            return;
        const std::string argument = m_input.substr(m_inputPos + 8, length);
        m_inputPos += 8 + length;
        handleRequest(id, argument, out);
    }
}

void SyncSession::handleRequest(std::uint32_t id, const std::string& argument, std::string& out)
{
    if (id == kIdStat) {
        // A path that does not exist answers with all zeros, not FAIL.
        std::uint32_t mode = 0;
        std::uint32_t size = 0;
        std::uint32_t mtime = 0;
        if (const auto file = m_store.get(argument)) {
            mode = kModeRegularFile | (file->mode & 07777);
            size = static_cast<std::uint32_t>(file->content->size());
            mtime = file->mtime;
        } else if (m_store.isDirectory(argument)) {
            mode = kModeDirectory | 0771;
        }
        putWord(out, kIdStat);
        putWord(out, mode);
        putWord(out, size);
        putWord(out, mtime);
        return;
    }
    if (id == kIdList) {
        for (const auto& entry : m_store.list(argument)) {
            putWord(out, kIdDent);
            putWord(out, kModeRegularFile | (entry.mode & 07777));
            putWord(out, entry.size);
            putWord(out, entry.mtime);
            putWord(out, static_cast<std::uint32_t>(entry.name.size()));
            out += entry.name;
        }
        // The list ends with a DONE shaped like a DENT with an empty name.
        putWord(out, kIdDone);
        for (int i = 0; i < 4; ++i)
            putWord(out, 0);
        return;
    }
    if (id == kIdSend) {
        // "path,mode": the mode is decimal and follows the last comma.
        const auto comma = argument.rfind(',');
        if (comma == std::string::npos) {
            fail("SEND without mode", out);
            return;
        }
        m_sendPath = argument.substr(0, comma);
        m_sendMode = static_cast<std::uint32_t>(std::strtoul(argument.c_str() + comma + 1, nullptr, 10));
        m_sendContent.clear();
        m_state = State::Sending;
        return;
    }
    if (id == kIdRecv) {
        const auto file = m_store.get(argument);
        if (!file) {
            fail("No such file or directory", out);
            return;
        }
        const std::string& content = *file->content;
        out.reserve(out.size() + content.size() + (content.size() / kMaxDataChunk + 2) * 8);
        for (std::size_t at = 0; at < content.size(); at += kMaxDataChunk) {
            const std::size_t chunk = std::min(kMaxDataChunk, content.size() - at);
            putWord(out, kIdData);
            putWord(out, static_cast<std::uint32_t>(chunk));
            out.append(content, at, chunk);
        }
        putWord(out, kIdDone);
        putWord(out, 0);
        return;
    }
    if (id == kIdQuit) {
        m_state = State::Over;
        return;
    }
    fail("unknown sync request", out);
}

void SyncSession::fail(const std::string& message, std::string& out)
{
    putWord(out, kIdFail);
    putWord(out, static_cast<std::uint32_t>(message.size()));
    out += message;
    m_state = State::Over;
}

}  // namespace fakeadbd
