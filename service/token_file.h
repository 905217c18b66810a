#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QUrl;

namespace service {

// The token file's place under the program directory: programDir + "/bin/token.txt".
std::string tokenFilePath(const std::string& programDir);

// Splits the token file's bytes into tokens, in file order. Lines end at
// "\n", "\r\n" or a lone "\r"; the break is removed and nothing else is
// changed (spaces stay, an empty line is an empty token). A break at the end
// of the last line does not start one more, empty token. A UTF-8 byte-order
// mark at the very start is an encoding mark and is dropped; anywhere else
// it is kept as text. Nothing when the bytes are not valid UTF-8.
std::optional<std::vector<std::string>> splitTokenLines(std::string_view bytes);

// Reads programDir + "/bin/token.txt" afresh (never cached) and returns its
// tokens as splitTokenLines() does: already without their line breaks, so
// callers use each element as the token as it is. Nothing when the file is
// missing, cannot be read or is not valid UTF-8. `programDir` is UTF-8 and
// may hold spaces. Callable from any thread; needs no event loop.
std::optional<std::vector<std::string>> GetToken(const std::string& programDir);

// Asks the system to open a local file with the application associated with
// it. The program passes QDesktopServices::openUrl, which lives in Qt GUI;
// taking it as an argument keeps this library free of Qt GUI.
using UrlOpener = std::function<bool(const QUrl&)>;

// Opens programDir + "/bin/token.txt" with `open` (given
// QUrl::fromLocalFile of the path) when the file exists. A missing file opens
// nothing and is not created. Returns whether `open` was called and
// reported success.
bool open_file_Token(const std::string& programDir, const UrlOpener& open);

}  // namespace service
