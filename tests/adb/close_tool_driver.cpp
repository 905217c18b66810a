// Runs ĐÓNG TOOL's work under an image name other than VORNA's, as a copy of
// the program with another file name would. It kills adb and VORNA processes
// by name, so it refuses to run anywhere but in the PID namespace that the
// close-tool test makes; its argument is the test's own (outer) namespace.

#include <cstdio>

#include "adb/bulk_commands.h"
#include "adb/platform.h"
#include "tests/adb/namespace_guard.h"

int main(int argc, char** argv)
{
    if (argc != 2 || !adb_testing::insidePrivatePidNamespace(argv[1])) {
        std::fprintf(stderr, "close_tool_driver: refusing to run outside a private PID namespace\n");
        return 2;
    }
    adb::closeTool(adb::adbProgram());
}
