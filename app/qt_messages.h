#pragma once

#include <QtGlobal>

#include <cstddef>

namespace app {

// Qt's own messages (a plugin that did not load, a failed ShellExecute
// behind QDesktopServices, "Pixel size <= 0") as diagnostic lines, one line
// each: "Qt warning: TEXT" (or debug, info, critical, fatal), the text cut
// as every echo is and its control characters escaped. A program started
// from Explorer has no console, and without this Qt writes them to the
// debugger, where no user sees them.
//
// A message that comes again and again (a warning in a paint routine) is
// written kQtMessageRepeatsShown times; the next one writes one line saying
// that its further repeats are left out. Up to kQtMessagesTracked
// different texts are counted; a text past those starts the counts afresh,
// so that what is kept stays bounded.
//
// Installed before the application object, so that messages of its start
// (the platform plugin) are caught too. Safe from any thread. Returns the
// handler that was in place (null for Qt's own).
QtMessageHandler routeQtMessagesToDiagnostics();

// Forgets which messages were seen: each is written again up to its bound.
// For tests.
void forgetQtMessages();

inline constexpr int kQtMessageRepeatsShown = 5;
inline constexpr std::size_t kQtMessagesTracked = 64;

}  // namespace app
