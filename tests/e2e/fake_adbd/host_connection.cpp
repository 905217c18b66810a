#include "tests/e2e/fake_adbd/host_connection.h"

#include "common/diagnostics.h"
#include "tests/e2e/fake_adbd/adb_wire.h"
#include "tests/e2e/fake_adbd/sync_session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace fakeadbd {

namespace {

// A host may send up to its own limit before it has read our CNXN; adb's is
// 1 MiB. Anything longer is not adb.
constexpr std::uint32_t kLongestAcceptedPayload = 1024 * 1024;

struct Message {
    MessageHeader header;
    std::string payload;
};

struct Stream {
    std::uint32_t remoteId = 0;
    std::unique_ptr<SyncSession> sync;  // empty for a shell stream
    std::string pending;                // bytes still to write to the host
    std::size_t pendingPos = 0;
    // The host acknowledges each WRTE with an OKAY; until it has, nothing
    // more may be written on the stream.
    bool awaitingOkay = false;
    bool closeWhenDrained = false;
};

class HostConnection {
public:
    HostConnection(UniqueFd socket, FileStore& store, const std::string& deviceName)
        : m_socket(std::move(socket))
        , m_store(store)
        , m_deviceName(deviceName)
        , m_readBuffer(kLongestAcceptedPayload + kHeaderSize)
    {
    }

    void run()
    {
        while (auto message = readMessage()) {
            if (!handle(*message) || !flush())
                return;
        }
    }

private:
    std::optional<Message> readMessage()
    {
        Message message;
        unsigned char head[kHeaderSize];
        if (!readExact(head, kHeaderSize))
            return std::nullopt;
        const auto header = decodeHeader(head);
        if (!header) {
            common::diag("fake_adbd: message with a bad magic, closing");
            return std::nullopt;
        }
        if (header->dataLength > kLongestAcceptedPayload) {
            common::diag("fake_adbd: payload too long, closing");
            return std::nullopt;
        }
        message.header = *header;
        message.payload.resize(header->dataLength);
        if (!readExact(reinterpret_cast<unsigned char*>(message.payload.data()), header->dataLength))
            return std::nullopt;
        return message;
    }

    // Reads through a buffer: small messages arrive many to one recv.
    bool readExact(unsigned char* out, std::size_t size)
    {
        while (size > 0) {
            if (m_readPos == m_readEnd) {
                const ssize_t got = ::recv(m_socket.get(), m_readBuffer.data(), m_readBuffer.size(), 0);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return false;
                m_readPos = 0;
                m_readEnd = static_cast<std::size_t>(got);
            }
            const std::size_t take = std::min(size, m_readEnd - m_readPos);
            std::copy_n(m_readBuffer.data() + m_readPos, take, out);
            m_readPos += take;
            out += take;
            size -= take;
        }
        return true;
    }

    bool send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, std::string_view payload = {})
    {
        const auto head = encodeHeader(command, arg0, arg1, payload);
        iovec parts[2] = {{const_cast<unsigned char*>(head.data()), head.size()},
                          {const_cast<char*>(payload.data()), payload.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        std::size_t left = head.size() + payload.size();
        while (left > 0) {
            const ssize_t sent = ::sendmsg(m_socket.get(), &message, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            left -= static_cast<std::size_t>(sent);
            // Step past what went out, possibly part of a part.
            std::size_t done = static_cast<std::size_t>(sent);
            while (done > 0 && message.msg_iovlen > 0) {
                iovec& first = message.msg_iov[0];
                const std::size_t step = std::min(done, first.iov_len);
                first.iov_base = static_cast<char*>(first.iov_base) + step;
                first.iov_len -= step;
                done -= step;
                if (first.iov_len == 0) {
                    ++message.msg_iov;
                    --message.msg_iovlen;
                }
            }
        }
        return true;
    }

    bool handle(const Message& message)
    {
        const MessageHeader& header = message.header;
        switch (header.command) {
        case kCommandCnxn:
            return connect(header, message.payload);
        case kCommandOpen:
            return m_online ? open(header.arg0, message.payload) : true;
        case kCommandOkay: {
            const auto stream = m_streams.find(header.arg1);
            if (stream != m_streams.end())
                stream->second.awaitingOkay = false;
            return true;
        }
        case kCommandWrte:
            return write(header.arg0, header.arg1, message.payload);
        case kCommandClse:
            // The host closed its end; a real device answers nothing.
            m_streams.erase(header.arg1);
            return true;
        default:
            // AUTH and the rest: this device never asks for them.
            common::diag(std::string("fake_adbd: ignoring ") + commandName(header.command).data());
            return true;
        }
    }

    bool connect(const MessageHeader& header, const std::string& hostBanner)
    {
        // A second CNXN means the host starts over: its streams are gone.
        m_streams.clear();
        m_peerMaxPayload = std::max<std::uint32_t>(header.arg1, 4096);
        m_online = true;
        common::diag("fake_adbd: CNXN from host, version " + hex(header.arg0) + ", banner "
                      + std::string(hostBanner.c_str()));
        // No features: the host then uses the legacy shell protocol and
        // version 1 of the file transfer protocol.
        const std::string banner = "device::ro.product.name=" + m_deviceName + ";ro.product.model="
            + m_deviceName + ";ro.product.device=" + m_deviceName + ";features=";
        return send(kCommandCnxn, kProtocolVersion, kMaxPayload, banner);
    }

    bool open(std::uint32_t remoteId, const std::string& payload)
    {
        // The service name comes with a terminating NUL.
        const std::string service(payload.c_str());
        Stream stream;
        stream.remoteId = remoteId;
        if (service.rfind("shell:", 0) == 0) {
            stream.pending = shellOutput(service.substr(6), m_deviceName);
            stream.closeWhenDrained = true;
        } else if (service == "sync:") {
            stream.sync = std::make_unique<SyncSession>(m_store);
        } else {
            common::diag("fake_adbd: refusing " + service);
            return send(kCommandClse, 0, remoteId);
        }
        common::diag("fake_adbd: open " + service);
        const std::uint32_t localId = m_nextLocalId++;
        m_streams.emplace(localId, std::move(stream));
        return send(kCommandOkay, localId, remoteId);
    }

    bool write(std::uint32_t remoteId, std::uint32_t localId, const std::string& payload)
    {
        const auto found = m_streams.find(localId);
        if (found == m_streams.end())
            return send(kCommandClse, 0, remoteId);
        Stream& stream = found->second;
        if (!send(kCommandOkay, localId, remoteId))
            return false;
        // A shell stream ignores what is typed into it.
        if (stream.sync && !stream.sync->feed(payload, stream.pending))
            stream.closeWhenDrained = true;
        return true;
    }

    // Writes what each stream has pending, one WRTE per acknowledgement, and
    // closes the streams that are done once everything is acknowledged.
    bool flush()
    {
        const std::size_t chunk = std::min<std::size_t>(m_peerMaxPayload, kMaxPayload);
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            Stream& stream = it->second;
            if (!stream.awaitingOkay && stream.pendingPos < stream.pending.size()) {
                const std::size_t size = std::min(chunk, stream.pending.size() - stream.pendingPos);
                if (!send(kCommandWrte, it->first, stream.remoteId,
                          std::string_view(stream.pending).substr(stream.pendingPos, size)))
                    return false;
                stream.pendingPos += size;
                stream.awaitingOkay = true;
                if (stream.pendingPos == stream.pending.size()) {
                    stream.pending.clear();
                    stream.pendingPos = 0;
                }
            }
            if (!stream.awaitingOkay && stream.pending.empty() && stream.closeWhenDrained) {
                if (!send(kCommandClse, it->first, stream.remoteId))
                    return false;
                it = m_streams.erase(it);
                continue;
            }
            ++it;
        }
        return true;
    }

    static std::string hex(std::uint32_t value)
    {
        std::ostringstream out;
        out << "0x" << std::hex << value;
        return out.str();
    }

    UniqueFd m_socket;
    FileStore& m_store;
    const std::string m_deviceName;
    std::vector<unsigned char> m_readBuffer;
    std::size_t m_readPos = 0;
    std::size_t m_readEnd = 0;
    bool m_online = false;
    std::size_t m_peerMaxPayload = 4096;
    std::uint32_t m_nextLocalId = 1;
    std::map<std::uint32_t, Stream> m_streams;
};

}  // namespace

std::string shellOutput(const std::string& command, const std::string& deviceName)
{
    std::istringstream words(command);
    std::string program;
    words >> program;
    if (program.empty())
        return {};
    if (program == "echo") {
        std::string rest;
        std::getline(words >> std::ws, rest);
        return rest + "\n";
    }
    if (program == "getprop") {
        std::string name;
        words >> name;
        if (name == "ro.serialno" || name.rfind("ro.product.", 0) == 0)
            return deviceName + "\n";
        return "\n";
    }
    return "/system/bin/sh: " + program + ": not found\n";
}

void serveHost(UniqueFd socket, FileStore& store, const std::string& deviceName)
{
    HostConnection(std::move(socket), store, deviceName).run();
}

}  // namespace fakeadbd
