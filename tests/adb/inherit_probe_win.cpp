// inherit_probe (Windows only, test code): starts adb as VORNA does, for the
// test of what a child inherits (platform_windows_tests.cpp).
//
//   inherit_probe      (in a working directory that holds ADB\adb.exe)
//
// Does what VORNA does at its start to its standard handles, runs `adb
// devices` through the runner's own child start (its output echoed as
// diagnostic lines on standard output), writes "probe done" and exits: 0
// when adb ran, 1 when it did not. Every handle it inherited stays open in
// it until it exits; none of them may reach adb or a server adb starts.
#include <chrono>
#include <cstdio>

#include "adb/child_process.h"
#include "adb/platform.h"
#include "common/diagnostics.h"

int main()
{
    adb::keepStandardHandlesFromChildren();
    const adb::RunOutcome outcome = adb::detail::runEchoingOutput(
        adb::adbProgram(), {QStringLiteral("devices")}, std::chrono::seconds(20), adb::detail::Gate::None);
    common::diag("probe done");
    std::fflush(stdout);
    return outcome == adb::RunOutcome::Ran ? 0 : 1;
}
