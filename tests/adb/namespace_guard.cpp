#include "tests/adb/namespace_guard.h"

#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace adb_testing {

std::string ownPidNamespace()
{
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink("/proc/self/ns/pid", error);
    return error ? std::string() : target.string();
}

bool insidePrivatePidNamespace(const std::string& outerNamespace)
{
    const std::string here = ownPidNamespace();
    return !here.empty() && !outerNamespace.empty() && here != outerNamespace && ::getppid() == 1;
}

}  // namespace adb_testing
