#include "app/shell_open.h"

#include <QDesktopServices>
#include <QUrl>

namespace app {

bool openWithShell(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

}  // namespace app
