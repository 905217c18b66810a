#pragma once

#include <functional>
#include <string_view>

namespace common {

// Receives one diagnostic line, without its line break.
using DiagnosticSink = std::function<void(std::string_view line)>;

// Writes `line` as one whole line of diagnostics. Safe from any thread: lines
// written at the same time come out one after another, never interleaved.
// The program's sink is standard output, flushed after every line.
void diag(std::string_view line);

// Replaces where diagnostics go and returns the sink that was in place; an
// empty sink restores standard output. The sink is called under the writer's
// lock, so it needs no lock of its own and must not call diag() itself.
DiagnosticSink setDiagnosticSink(DiagnosticSink sink);

}  // namespace common
