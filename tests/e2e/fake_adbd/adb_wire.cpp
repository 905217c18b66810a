/*
 * Packs and unpacks the fixed header that precedes an adb message's payload. encodeHeader and
 * decodeHeader must agree on the layout: six 32-bit little-endian fields at offsets 0, 4, 8, 12,
 * 16 and 20. The functions share no state, and comparing the payload with dataLength and dataCheck
 * is left to the caller.
 */
#include "tests/e2e/fake_adbd/adb_wire.h"

namespace fakeadbd {

namespace {

void putLittleEndian(unsigned char* out, std::uint32_t value)
{
    // Shifting makes the result independent of the machine's byte order: 0x4e584e43 goes out as 43
    // 4e 58 4e, "CNXN".
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t getLittleEndian(const unsigned char* in)
{
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8
        | static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

}  // namespace

std::uint32_t payloadChecksum(std::string_view payload)
{
    std::uint32_t sum = 0;
    for (char c : payload)
        sum += static_cast<unsigned char>(c);
    return sum;
}

std::array<unsigned char, kHeaderSize> encodeHeader(std::uint32_t command, std::uint32_t arg0,
                                                    std::uint32_t arg1, std::string_view payload)
{
    std::array<unsigned char, kHeaderSize> out{};
    putLittleEndian(&out[0], command);
    putLittleEndian(&out[4], arg0);
    putLittleEndian(&out[8], arg1);
    putLittleEndian(&out[12], static_cast<std::uint32_t>(payload.size()));
    putLittleEndian(&out[16], payloadChecksum(payload));
    putLittleEndian(&out[20], command ^ 0xffffffffu);
    return out;
}

std::optional<MessageHeader> decodeHeader(const unsigned char* bytes)
{
    MessageHeader header;
    header.command = getLittleEndian(bytes);
    header.arg0 = getLittleEndian(bytes + 4);
    header.arg1 = getLittleEndian(bytes + 8);
    header.dataLength = getLittleEndian(bytes + 12);
    header.dataCheck = getLittleEndian(bytes + 16);
    header.magic = getLittleEndian(bytes + 20);
    if (header.magic != (header.command ^ 0xffffffffu))
        return std::nullopt;
    return header;
}

std::array<char, 5> commandName(std::uint32_t command)
{
    // The fifth element stays zero and ends the text, so data() can be printed as a C string.
    std::array<char, 5> name{};
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(command >> (8 * i));
        name[static_cast<std::size_t>(i)] = (c >= 'A' && c <= 'Z') ? c : '?';
    }
    return name;
}

}  // namespace fakeadbd
