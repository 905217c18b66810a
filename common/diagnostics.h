#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace common {

// Receives one diagnostic line, without its line break.
using DiagnosticSink = std::function<void(std::string_view line)>;

// Writes `line` as one whole line of diagnostics, its control characters
// written as escapeControlCharacters() writes them, so that text from
// outside (a reply, the notice, adb's output) can never end the line early
// or start a line of its own. Safe from any thread: lines
// written at the same time come out one after another, never interleaved.
// The program's sink is standard output, flushed after every line. While
// the log is open (startDiagnosticsLog), every line also goes there, in the
// same order.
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

// `text` with every control character (bytes 0x00 to 0x1F and 0x7F: line
// breaks, a carriage return, terminal escapes) written as "\x" and two
// upper-case hex digits; every other byte unchanged. A tab stays: it ends
// no line, and it is the separator of adb's device listing, whose lines are
// echoed as adb wrote them.
std::string escapeControlCharacters(std::string_view text);

// Replaces where diagnostics go and returns the sink that was in place; an
// empty sink restores standard output. The sink is called under the writer's
// lock, so it needs no lock of its own and must not call diag() itself.
// The log is not a sink: it goes on beside whichever sink is in place.
DiagnosticSink setDiagnosticSink(DiagnosticSink sink);

// The diagnostics log beside the program (or, where it cannot be, in a
// folder of the user's own: startProgramLog). A GUI program started from
// Explorer has no console, so its standard output goes nowhere; the log is
// what a user can look at or send to support.
inline constexpr std::string_view kLogFileName = "VORNA.log";
inline constexpr std::string_view kPreviousLogFileName = "VORNA.log.1";

// A log that would grow past this many bytes is first renamed to
// kPreviousLogFileName (replacing the one before) and started afresh, so the
// two files take at most twice this beside the program, whatever runs for
// however long. 4 MiB holds some forty thousand lines: days of an ordinary
// run (a relay writes a line per accepted connection). A single line longer
// than the bound is still written whole, alone in its file. A second
// instance writing the same log goes on in the new file.
inline constexpr std::uint64_t kLogFileLimit = 4 * 1024 * 1024;

// A log that cannot be renamed at its bound (a reader such as a tail tool
// or a virus scan holds it or the previous file open without letting it be
// renamed) is kept, not emptied: it grows on up to this many bytes, with
// one line saying it could not rotate, and every later line tries the
// rename again. Twice the bound: a reader left open over a day of ordinary
// use still loses no line, and the files beside the program stay under
// three times the bound. Past it, lines go to standard output only until a
// rename succeeds.
inline constexpr std::uint64_t kHeldLogFileLimit = 2 * kLogFileLimit;

// Opens `directory`/VORNA.log (UTF-8 path) for appending and from then on
// copies every diagnostic line there, whole and in order, each line written
// at once (nothing is held back in a buffer, so a forced end loses no
// line). False when the file cannot be opened, for instance in a folder the
// user may not write (Program Files): then nothing is logged and nothing
// else changes. Standard output (or the sink) gets every line as before.
bool startDiagnosticsLog(const std::string& directory);

// The program's log: `programDir`/VORNA.log, where a user finds it beside
// the program; when that folder cannot hold it (the program unpacked under
// Program Files, a read-only share), `fallbackDir`/VORNA.log, that folder
// made first when missing. Its first line of the run says where it is:
//   "Log file: PATH"
//   "Log file: PATH (the program's folder PROGRAM_DIR cannot hold it)"
//   "Log file: PATH (the program's folder is not known)"
// and when neither folder can hold it, that line goes to standard output
// (or the sink) alone:
//   "No log file: neither PROGRAM_DIR nor FALLBACK_DIR can hold VORNA.log"
// The folders are UTF-8 and shown as given. Returns the log's path, empty
// when there is none. An empty folder (the system could not tell) is not
// tried.
std::string startProgramLog(const std::string& programDir, const std::string& fallbackDir);

// The folder of the running executable (UTF-8, with the system's
// separators), as Qt's applicationDirPath() reads it but without an
// application object: the log opens before it, for what Qt says while it
// starts. Empty when the system cannot tell.
std::string programFolder();

// The per-user folder the program's log falls back to:
// %LOCALAPPDATA%\VORNA on Windows, the XDG state folder's VORNA elsewhere
// ($XDG_STATE_HOME, by default ~/.local/state). Empty when there is none.
std::string userLogFolder();

// Closes the log; lines go on to the sink alone. For tests.
void stopDiagnosticsLog();

}  // namespace common
