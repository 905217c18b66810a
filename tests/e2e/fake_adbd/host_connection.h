#pragma once

#include "tests/e2e/fake_adbd/file_store.h"
#include "tests/e2e/fake_adbd/unique_fd.h"

#include <string>

namespace fakeadbd {

// Largest payload this device takes in one message, announced in its CNXN.
constexpr std::uint32_t kMaxPayload = 256 * 1024;

// The answer of the device's shell to `command` (what follows "shell:").
// Only a few commands exist: `echo ARGS...` prints its arguments,
// `getprop ro.serialno` (and the ro.product.* names) print `deviceName`;
// anything else prints a "not found" line, as a shell would. Nothing is
// ever run on this machine.
std::string shellOutput(const std::string& command, const std::string& deviceName);

// Serves one connected adb host until it disconnects or sends something
// that is not adb: answers its CNXN (no AUTH is asked for), then opens
// `shell:` and `sync:` streams on request and refuses every other service.
// Files pushed land in `store`. Blocks; meant for a thread of its own.
void serveHost(UniqueFd socket, FileStore& store, const std::string& deviceName);

}  // namespace fakeadbd
