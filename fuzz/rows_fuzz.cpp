// Rows of a rental list on their own: the input is read as the value of
// "data" (any JSON), and as an endpoint text "host:port".

#include <QJsonArray>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "service/json_text.h"
#include "service/rental_rows.h"

namespace {

// A reason or problem text as a diagnostic line shows it: short, no line
// break or other control character.
bool oneShortLine(const std::string& text)
{
    if (text.size() > 4 * service::kMaxQuotedBytes + 200)
        return false;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// A plain host holds only letters, digits, hyphens and dots, within the
// length of a host name.
bool plainHostShape(std::string_view host)
{
    if (host.empty() || host.size() > service::kMaxHostLength)
        return false;
    for (const char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const std::optional<service::RemoteEndpoint> endpoint = service::parseRemoteEndpoint(text)) {
        FUZZ_CHECK(endpoint->port >= 1);
        FUZZ_CHECK(!endpoint->host.empty() && endpoint->host.find(':') == std::string::npos);
        FUZZ_CHECK(text.substr(0, endpoint->host.size()) == endpoint->host);
    }
    if (service::isPlainHost(text))
        FUZZ_CHECK(plainHostShape(text));
    if (const std::optional<long long> number = service::readDecimalInteger(text))
        FUZZ_CHECK(*number >= 0);

    const std::optional<QJsonValue> value = service::parseJson(text);
    if (!value)
        return 0;
    (void)service::renderJsonValue(*value);
    const service::RentalRows rows = service::deriveRows(QJsonObject{{"data", *value}});
    FUZZ_CHECK(rows.dataProblem.empty() == value->isArray());
    if (value->isArray())
        FUZZ_CHECK(rows.rows.size() + rows.rowsPastBound == static_cast<std::size_t>(value->toArray().size()));
    FUZZ_CHECK(rows.rows.size() <= service::kMaxRowsPerReply);
    FUZZ_CHECK(oneShortLine(rows.dataProblem));
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        if (const auto* malformed = std::get_if<service::MalformedRow>(&rows.rows[i])) {
            FUZZ_CHECK(malformed->index == i);
            FUZZ_CHECK(oneShortLine(malformed->reason));
        } else {
            const auto& phone = std::get<service::PhoneRow>(rows.rows[i]);
            FUZZ_CHECK(service::isPlainHost(phone.remoteHost));
            FUZZ_CHECK(phone.HetHan.size() <= service::kMaxRowTextBytes);
            FUZZ_CHECK(phone.TrangThai.size() <= service::kMaxRowTextBytes);
            FUZZ_CHECK(phone.NAME_MAY.size() <= 3 * service::kMaxRowTextBytes + 2);
        }
    }
    return 0;
}
