#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// Builds a gzip stream (RFC 1952) for bodies that inflate to far more than
// they weigh, without a compression library: the deflate data (RFC 1951)
// is one block with the fixed Huffman codes, in which plain text is coded
// byte by byte and a run of one repeated byte as that byte followed by
// back-references of 258 bytes at distance 1 (13 bits each, so a run
// shrinks about 160 times). Any inflater reads the result.
class GzipWriter {
public:
    GzipWriter();

    // Appends `text` as it is.
    void add(std::string_view text);

    // Appends `count` copies of `byte`.
    void addRepeated(char byte, std::uint64_t count);

    // The whole stream: header, deflate data, CRC-32 and length of what it
    // inflates to. The writer is spent afterwards.
    std::string finish();

private:
    void putBits(std::uint32_t value, int count);
    // A Huffman code, whose bits go most significant first.
    void putCode(std::uint32_t code, int length);
    void putLiteral(unsigned char byte);
    void account(unsigned char byte, std::uint64_t count);

    std::string m_out;
    std::uint64_t m_bitBuffer = 0;
    int m_bitCount = 0;
    std::uint32_t m_crc = 0xFFFFFFFFu;
    std::uint64_t m_inflatedSize = 0;
};

// `text` as a gzip stream (see GzipWriter).
std::string gzip(std::string_view text);

}  // namespace testing_support
