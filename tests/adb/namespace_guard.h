#pragma once

#include <string>

namespace adb_testing {

// The text of /proc/self/ns/pid ("pid:[<inode>]"), or empty when unreadable.
std::string ownPidNamespace();

// True only when this process sits in a PID namespace other than
// `outerNamespace` (as ownPidNamespace() gave it outside) and is a child of
// that namespace's first process, as the close-tool scenario starts it.
// Either check alone keeps killing by name off a shared machine.
bool insidePrivatePidNamespace(const std::string& outerNamespace);

}  // namespace adb_testing
