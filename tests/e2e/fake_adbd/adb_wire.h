#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace fakeadbd {

// Commands of the adb transport, each the little-endian form of its four
// letters.
constexpr std::uint32_t kCommandCnxn = 0x4e584e43;  // "CNXN"
constexpr std::uint32_t kCommandOpen = 0x4e45504f;  // "OPEN"
constexpr std::uint32_t kCommandOkay = 0x59414b4f;  // "OKAY"
constexpr std::uint32_t kCommandClse = 0x45534c43;  // "CLSE"
constexpr std::uint32_t kCommandWrte = 0x45545257;  // "WRTE"

// The version this device speaks: the first one whose peers may leave the
// payload checksum out. We still fill it in, which every version accepts.
constexpr std::uint32_t kProtocolVersion = 0x01000001;

constexpr std::size_t kHeaderSize = 24;

struct MessageHeader {
    std::uint32_t command = 0;
    std::uint32_t arg0 = 0;
    std::uint32_t arg1 = 0;
    std::uint32_t dataLength = 0;
    std::uint32_t dataCheck = 0;
    std::uint32_t magic = 0;
};

// Sum of the payload's bytes, the checksum that protocol versions before
// 0x01000001 check.
std::uint32_t payloadChecksum(std::string_view payload);

// The 24 header bytes for a message carrying `payload`, with its length,
// checksum and magic (command ^ 0xffffffff) filled in.
std::array<unsigned char, kHeaderSize> encodeHeader(std::uint32_t command, std::uint32_t arg0,
                                                    std::uint32_t arg1, std::string_view payload);

// Reads a header from 24 bytes. Returns nothing when the magic does not
// match the command, which means the stream is out of step or not adb.
std::optional<MessageHeader> decodeHeader(const unsigned char* bytes);

// Four-letter form of a command for diagnostics ("CNXN", "WRTE", ...).
std::array<char, 5> commandName(std::uint32_t command);

}  // namespace fakeadbd
