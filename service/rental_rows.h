#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <QJsonObject>

namespace service {

// A well-formed rental row: one rented phone. All texts are UTF-8.
struct PhoneRow {
    std::string NAME_MAY;        // element 2 + "-" + element 3 + "-" + element 1
    std::string remoteHost;      // element 4 before its ":", unchanged
    std::uint16_t remotePort = 0;  // element 4 after its ":", 1..65535
    std::string HetHan;          // element 5 as sent (renderJsonValue)
    std::string TrangThai;       // element 6 as sent (renderJsonValue)

    bool operator==(const PhoneRow& other) const
    {
        return NAME_MAY == other.NAME_MAY && remoteHost == other.remoteHost
            && remotePort == other.remotePort && HetHan == other.HetHan && TrangThai == other.TrangThai;
    }
};

// A rental row that cannot be used, with why (for a diagnostic line).
struct MalformedRow {
    std::size_t index = 0;  // position in "data", from 0
    std::string reason;
};

using RentalRow = std::variant<PhoneRow, MalformedRow>;

// How many rows of one reply are derived. Users rent hundreds of phones in
// all, spread over tens of tokens, so one token's list stays far below it;
// past it every row would become a relay, and a hostile list of 100,000
// rows took every descriptor the program had, the connected phones' too.
constexpr std::size_t kMaxRowsPerReply = 1000;

// The longest text form (in UTF-8 bytes) of each of elements 1 to 6 of a
// row. Device names, expiry dates, statuses and endpoints are tens of bytes;
// a longer one is a broken or hostile reply, and every text of a row is
// kept, listed and laid out in the device table.
constexpr std::size_t kMaxRowTextBytes = 4096;

// Host names in their text form: at most 253 characters in all, at most 63
// in a label (RFC 1035, RFC 1123).
constexpr std::size_t kMaxHostLength = 253;
constexpr std::size_t kMaxHostLabelLength = 63;

// How many bytes of a value a skipped row's reason quotes.
constexpr std::size_t kMaxQuotedBytes = 200;

struct RentalRows {
    std::vector<RentalRow> rows;  // one per element of "data", in order, at most kMaxRowsPerReply
    std::size_t rowsPastBound = 0;  // elements of "data" after the first kMaxRowsPerReply, not derived
    std::string dataProblem;      // set (and rows empty) when "data" is not an array
};

// Whether `host` is a plain host: an IPv4 address in dotted decimal (four
// numbers 0 to 255 without leading zeros) or a host name of letters, digits
// and hyphens (RFC 1123): labels of 1 to 63 characters that neither start
// nor end with a hyphen, joined by single dots, at most 253 characters, the
// last label starting with a letter. The last rule keeps out the other
// numeric forms the system's resolver reads as an address ("127.1",
// "2130706433", "0x7f.0.0.1", "017.0.0.1"), so a host is an address exactly
// when it reads as one here. No NUL, blank, control character or anything
// else passes.
bool isPlainHost(std::string_view host);

// Reads an endpoint text "host:port": exactly one ":", a non-empty host kept
// as it is, and a port in decimal from 1 to 65535 with blanks (spaces, tabs)
// around it and a leading "+" allowed. Nothing otherwise.
struct RemoteEndpoint {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<RemoteEndpoint> parseRemoteEndpoint(std::string_view text);

// Derives the rows of a rental-list reply (a LookupOutcome's reply). Each
// of the first kMaxRowsPerReply elements of "data" becomes a PhoneRow, or a
// MalformedRow when it is not an array of at least seven elements, elements
// 1 to 3 are not texts, the text form of one of elements 1 to 6 is longer
// than kMaxRowTextBytes, the text form of element 4 is not an endpoint
// (parseRemoteEndpoint) or its host is not a plain host (isPlainHost). The
// elements after those are only counted. Later rows are derived whatever
// earlier ones were; callers that stop at the first malformed row do so
// themselves. A reason quotes at most kMaxQuotedBytes of a value, with
// control characters written as \xNN (common::escapeControlCharacters), so
// that it stays one short line.
// Pure.
RentalRows deriveRows(const QJsonObject& reply);

}  // namespace service
