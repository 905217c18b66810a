// The token file's bytes, split into tokens.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "service/token_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<std::vector<std::string>> tokens = service::splitTokenLines(bytes);
    if (!tokens)
        return 0;
    std::size_t total = 0;
    for (const std::string& token : *tokens) {
        // Line breaks are gone, nothing else is added.
        FUZZ_CHECK(token.find('\n') == std::string::npos && token.find('\r') == std::string::npos);
        total += token.size() + 1;
    }
    FUZZ_CHECK(total <= bytes.size() + 1);
    return 0;
}
