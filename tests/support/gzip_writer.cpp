#include "tests/support/gzip_writer.h"

#include <array>

namespace testing_support {
namespace {

// RFC 1951, 3.2.6: the fixed literal/length code of length 258 (285) and the
// fixed distance code of distance 1 (0), neither with extra bits; the end of
// the block (256).
constexpr std::uint32_t kLength258 = 0xC5;
constexpr int kLength258Bits = 8;
constexpr std::uint32_t kDistance1 = 0;
constexpr int kDistanceBits = 5;
constexpr std::uint32_t kEndOfBlock = 0;
constexpr int kEndOfBlockBits = 7;
constexpr std::uint64_t kLongestMatch = 258;

const std::array<std::uint32_t, 256>& crcTable()
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[n] = c;
        }
        return entries;
    }();
    return table;
}

void appendLittleEndian32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

GzipWriter::GzipWriter()
{
    // Magic, deflate, no flags, no time, no extra flags, unknown system.
    m_out = std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10);
    putBits(1, 1);  // BFINAL: the only block
    putBits(1, 2);  // BTYPE 01: fixed Huffman codes
}

void GzipWriter::add(std::string_view text)
{
    for (const char c : text) {
        putLiteral(static_cast<unsigned char>(c));
        account(static_cast<unsigned char>(c), 1);
    }
}

void GzipWriter::addRepeated(char byte, std::uint64_t count)
{
    if (count == 0)
        return;
    const auto value = static_cast<unsigned char>(byte);
    putLiteral(value);
    std::uint64_t left = count - 1;
    for (; left >= kLongestMatch; left -= kLongestMatch) {
        putCode(kLength258, kLength258Bits);
        putCode(kDistance1, kDistanceBits);
    }
    for (; left > 0; --left)
        putLiteral(value);
    account(value, count);
}

std::string GzipWriter::finish()
{
    putCode(kEndOfBlock, kEndOfBlockBits);
    if (m_bitCount > 0)
        putBits(0, 8 - m_bitCount);
    appendLittleEndian32(m_out, m_crc ^ 0xFFFFFFFFu);
    appendLittleEndian32(m_out, static_cast<std::uint32_t>(m_inflatedSize));
    return std::move(m_out);
}

void GzipWriter::putBits(std::uint32_t value, int count)
{
    m_bitBuffer |= static_cast<std::uint64_t>(value) << m_bitCount;
    m_bitCount += count;
    while (m_bitCount >= 8) {
        m_out += static_cast<char>(m_bitBuffer & 0xFF);
        m_bitBuffer >>= 8;
        m_bitCount -= 8;
    }
}

void GzipWriter::putCode(std::uint32_t code, int length)
{
    std::uint32_t reversed = 0;
    for (int i = 0; i < length; ++i)
        reversed |= ((code >> i) & 1u) << (length - 1 - i);
    putBits(reversed, length);
}

void GzipWriter::putLiteral(unsigned char byte)
{
    if (byte < 144)
        putCode(0x30u + byte, 8);
    else
        putCode(0x190u + (byte - 144u), 9);
}

void GzipWriter::account(unsigned char byte, std::uint64_t count)
{
    const std::array<std::uint32_t, 256>& table = crcTable();
    for (std::uint64_t i = 0; i < count; ++i)
        m_crc = table[(m_crc ^ byte) & 0xFF] ^ (m_crc >> 8);
    m_inflatedSize += count;
}

std::string gzip(std::string_view text)
{
    GzipWriter writer;
    writer.add(text);
    return writer.finish();
}

}  // namespace testing_support
