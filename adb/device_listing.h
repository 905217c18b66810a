#pragma once

#include <QByteArray>
#include <QStringList>

namespace adb {

// What one `adb devices` output yields.
struct DeviceListing {
    // The pieces that were looked at, unchanged (a "\r" of a CRLF line end
    // stays), in listing order. The caller writes each as a diagnostic line.
    QStringList consideredPieces;
    // The network devices that adb holds in state "device", in listing order.
    QStringList endpoints;
};

// Parses what `adb devices` wrote to standard output. Pure: no I/O.
//
// The bytes are decoded as ASCII; every byte outside ASCII (0x80..0xFF)
// becomes one U+FFFD REPLACEMENT CHARACTER, so any input is safe and the
// pieces stay valid text. The text is split at every "\n" into n pieces, and
// pieces 1 to n-3 (counting from 0) are considered: with adb's usual output
// (header, device lines, final blank line) exactly the device lines; with
// fewer than four pieces none. A considered piece yields an endpoint when it
// contains "device", does not contain "offline" and contains "." (three
// case-sensitive tests on the whole piece); the endpoint is the text before
// the piece's first tab, or the whole piece when it has no tab.
DeviceListing parseDeviceListing(const QByteArray& output);

}  // namespace adb
