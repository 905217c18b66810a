#pragma once

// Windows only (windows_text.cpp is built there alone): text between the
// system's UTF-16 calls and the UTF-8 the rest of the program speaks.
// Every diagnostic line is UTF-8; the ANSI forms of the system calls would
// hand over text in the user's code page (1258 on a Vietnamese Windows) and
// cannot name what lies outside it.

#include <string>
#include <string_view>

namespace common {

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8FromWide(std::wstring_view text);

// UTF-8 to UTF-16; empty when `text` is not UTF-8 (or is empty).
std::wstring wideFromUtf8(std::string_view text);

// The system's message for error `code` (a Win32 or Winsock code) in the
// first language of the system's search order that has it (the thread's,
// the user's, the system's, then US English), as UTF-8 and one line (the table's trailing line break
// and spaces removed); "<fallback> <code>" when the table has none.
std::string systemMessageText(unsigned long code, std::string_view fallback);

}  // namespace common
