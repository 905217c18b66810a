#pragma once

class QUrl;

namespace app {

// Opens `url` with what the system associates with it: a web address in the
// default browser, a file in the application registered for its type. Meant
// for worker threads. On Windows Qt's platform plugin (5.15.1 and later)
// hands the request to ShellExecute on a thread of its own, with COM
// initialised there as ShellExecute asks (single-threaded apartment, no
// OLE1 DDE), and waits for it; the calling thread needs no COM of its own.
// Returns whether the system accepted the request.
bool openWithShell(const QUrl& url);

}  // namespace app
