// Rows of a rental list on their own: the input is read as the value of
// "data" (any JSON), and as an endpoint text "host:port".

#include <QJsonArray>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "service/json_text.h"
#include "service/rental_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const std::optional<service::RemoteEndpoint> endpoint = service::parseRemoteEndpoint(text)) {
        FUZZ_CHECK(endpoint->port >= 1);
        FUZZ_CHECK(!endpoint->host.empty() && endpoint->host.find(':') == std::string::npos);
        FUZZ_CHECK(text.substr(0, endpoint->host.size()) == endpoint->host);
    }
    if (const std::optional<long long> number = service::readDecimalInteger(text))
        FUZZ_CHECK(*number >= 0);

    const std::optional<QJsonValue> value = service::parseJson(text);
    if (!value)
        return 0;
    (void)service::renderJsonValue(*value);
    const service::RentalRows rows = service::deriveRows(QJsonObject{{"data", *value}});
    FUZZ_CHECK(rows.dataProblem.empty() == value->isArray());
    if (value->isArray())
        FUZZ_CHECK(rows.rows.size() == static_cast<std::size_t>(value->toArray().size()));
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        if (const auto* malformed = std::get_if<service::MalformedRow>(&rows.rows[i]))
            FUZZ_CHECK(malformed->index == i);
    }
    return 0;
}
