#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace common {

// Receives one diagnostic line, without its line break.
using DiagnosticSink = std::function<void(std::string_view line)>;

// Writes `line` as one whole line of diagnostics. Safe from any thread: lines
// written at the same time come out one after another, never interleaved.
// The program's sink is standard output, flushed after every line.
void diag(std::string_view line);

// The most of a text from outside (a service reply, the notice) that one
// diagnostic line echoes: 4 KiB. A reply for a token with some twenty phones
// is echoed whole; anything longer is no longer read line by line, and a
// reply of megabytes must not flood standard output and the log file.
inline constexpr std::size_t kMaxEchoBytes = 4096;

// `text` (UTF-8) as a diagnostic line echoes it: unchanged up to `maxBytes`
// bytes; longer, its first bytes up to `maxBytes`, cut back to the start of
// a UTF-8 character, then "… (N bytes in all)" with the whole text's length.
std::string echoText(std::string_view text, std::size_t maxBytes = kMaxEchoBytes);

// Replaces where diagnostics go and returns the sink that was in place; an
// empty sink restores standard output. The sink is called under the writer's
// lock, so it needs no lock of its own and must not call diag() itself.
DiagnosticSink setDiagnosticSink(DiagnosticSink sink);

}  // namespace common
