#pragma once

class QUrl;

namespace app {

// Opens `url` with what the system associates with it: a web address in the
// default browser, a file in the application registered for its type. Meant
// for worker threads. On Windows the Shell is reached through ShellExecute,
// which needs COM initialised on the calling thread; this does that for the
// duration of the call. Returns whether the system accepted the request.
bool openWithShell(const QUrl& url);

}  // namespace app
