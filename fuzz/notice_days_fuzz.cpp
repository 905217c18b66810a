// The notice and days-left replies, and the status line built from a days
// count: the input's first line is the token, the rest the reply.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "service/expiry_status.h"
#include "service/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = input.find('\n');
    const std::string_view token = lineEnd == std::string_view::npos ? std::string_view() : input.substr(0, lineEnd);
    const std::string_view reply = lineEnd == std::string_view::npos ? input : input.substr(lineEnd + 1);

    (void)service::readNotice(reply);
    (void)service::readNotice(input);

    const std::string masked = service::maskToken(token);
    FUZZ_CHECK(masked.size() >= (token.size() <= 4 ? token.size() : 4));

    const std::optional<service::SentValue> days = service::readDaysLeft(reply);
    if (!days)
        return 0;
    if (const std::optional<std::string> status = service::expiryStatusText(*days, token)) {
        FUZZ_CHECK(status->size() >= 2 && status->front() == '[' && status->back() == ']');
        FUZZ_CHECK(status->compare(1, masked.size(), masked) == 0);
        // Only a negative or a small count warns.
        const bool expired = days->text.find('-') != std::string::npos;
        FUZZ_CHECK(expired || service::readDecimalInteger(days->text).value_or(3) <= 2);
    }
    return 0;
}
