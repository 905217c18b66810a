#include "app/shell_open.h"

#include <QDesktopServices>
#include <QUrl>

#include "app/shell_thread.h"

namespace app {

bool openWithShell(const QUrl& url)
{
    const ShellThreadScope shellThread;
    return QDesktopServices::openUrl(url);
}

}  // namespace app
