// The rental-list reply as the service sends it: classified, and its rows
// derived as the proxy worker does.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "service/json_text.h"
#include "service/rental_rows.h"
#include "service/replies.h"

namespace {

// Whether Qt's own reader takes the text as one JSON value.
bool qtReadsOneValue(std::string_view text)
{
    QByteArray wrapped("[\n");
    wrapped.append(text.data(), static_cast<int>(text.size()));
    wrapped.append("\n]");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(wrapped, &error);
    return error.error == QJsonParseError::NoError && document.isArray() && document.array().size() == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Quoting wide whole numbers never changes what is JSON.
    FUZZ_CHECK(service::parseJson(text).has_value() == qtReadsOneValue(text));

    const service::LookupOutcome outcome = service::classifyRentalReply(text);
    if (outcome.kind != service::LookupOutcome::Kind::RentalList) {
        FUZZ_CHECK(outcome.reply.isEmpty());
        return 0;
    }
    const service::RentalRows rows = service::deriveRows(outcome.reply);
    for (const service::RentalRow& row : rows.rows) {
        if (const auto* phone = std::get_if<service::PhoneRow>(&row)) {
            FUZZ_CHECK(phone->remotePort >= 1);
            FUZZ_CHECK(!phone->remoteHost.empty());
        }
    }
    return 0;
}
