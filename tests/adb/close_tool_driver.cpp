// Runs ĐÓNG TOOL's work under an image name other than VORNA's, as a copy of
// the program with another file name would. It kills adb and VORNA processes
// by name, so it refuses to run unless it sits in a PID namespace other than
// the one named on its command line (the test's own, outside).

#include <QFileInfo>

#include <cstdio>
#include <string>

#include "adb/bulk_commands.h"
#include "adb/platform.h"

int main(int argc, char** argv)
{
    const QString here = QFileInfo(QStringLiteral("/proc/self/ns/pid")).symLinkTarget();
    if (argc != 2 || here.isEmpty() || here.endsWith(QString::fromUtf8(argv[1]))) {
        std::fprintf(stderr, "close_tool_driver: refusing to run outside a private PID namespace\n");
        return 2;
    }
    adb::closeTool(adb::adbProgram());
}
