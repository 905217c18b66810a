#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "adb/adb_runner.h"

// Running an outside program to its end; used inside this library only.
// Every run is a hidden child process with the arguments passed one by one,
// standard input on the null device and error output discarded, waited for
// without a time limit and without an event loop.
namespace adb::detail {

// Runs the program and returns everything it wrote to standard output, or
// nothing when it could not be started.
std::optional<QByteArray> runCapturingOutput(const QString& program, const QStringList& arguments);

// Runs the program and writes its standard output as diagnostic lines while
// it comes: each line whole, without "\n" or "\r\n"; a last line without a
// line end is written as well. `afterStart`, if given, is called once the
// program has started or failed to start, before its output is awaited.
RunOutcome runEchoingOutput(const QString& program, const QStringList& arguments,
                            const std::function<void()>& afterStart = {});

// Runs the program with its standard output discarded.
RunOutcome runDiscardingOutput(const QString& program, const QStringList& arguments);

}  // namespace adb::detail
