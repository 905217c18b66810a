#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/json_text.h"

namespace service {

// The token as the status line shows it: every character (Unicode code
// point of the UTF-8 text) except the last four replaced by "*"; a token of
// four characters or fewer unchanged.
std::string maskToken(std::string_view token);

// The status line for a token whose expiry call gave `soNgay`:
// - its text form contains "-" anywhere:
//   "[" + masked + ":ĐÃ HẾT HẠN, VUI LÒNG GIA HẠN]";
// - else its text form reads as an integer (readDecimalInteger; a JSON whole
//   number's text form always does) of 2 or less:
//   "[" + masked + ":SẮP HẾT HẠN, CÒN " + text form as sent + " NGÀY]";
// - else nothing: the status line stays as it is.
std::optional<std::string> expiryStatusText(const SentValue& soNgay, std::string_view token);

}  // namespace service
