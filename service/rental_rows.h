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

struct RentalRows {
    std::vector<RentalRow> rows;  // one per element of "data", in order
    std::string dataProblem;      // set (and rows empty) when "data" is not an array
};

// Reads an endpoint text "host:port": exactly one ":", a non-empty host kept
// as it is, and a port in decimal from 1 to 65535 with blanks (spaces, tabs)
// around it and a leading "+" allowed. Nothing otherwise.
struct RemoteEndpoint {
    std::string host;
    std::uint16_t port = 0;
};
std::optional<RemoteEndpoint> parseRemoteEndpoint(std::string_view text);

// Derives the rows of a rental-list reply (a LookupOutcome's reply). Each
// element of "data" becomes a PhoneRow, or a MalformedRow when it is not an
// array of at least seven elements, elements 1 to 3 are not texts, or the
// text form of element 4 is not an endpoint (parseRemoteEndpoint). Later
// rows are derived whatever earlier ones were; callers that stop at the
// first malformed row do so themselves. Pure.
RentalRows deriveRows(const QJsonObject& reply);

}  // namespace service
