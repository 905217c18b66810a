// What `adb devices` writes, whatever it is.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "adb/device_listing.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray output(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const adb::DeviceListing listing = adb::parseDeviceListing(output);
    FUZZ_CHECK(listing.endpoints.size() <= listing.consideredPieces.size());
    int piece = 0;
    for (const QString& endpoint : listing.endpoints) {
        // Each endpoint is the start of a considered piece, in listing order,
        // and holds no tab and no line break.
        while (piece < listing.consideredPieces.size() && !listing.consideredPieces.at(piece).startsWith(endpoint))
            ++piece;
        FUZZ_CHECK(piece < listing.consideredPieces.size());
        ++piece;
        FUZZ_CHECK(!endpoint.contains(QLatin1Char('\t')) && !endpoint.contains(QLatin1Char('\n')));
    }
    for (const QString& considered : listing.consideredPieces)
        FUZZ_CHECK(!considered.contains(QLatin1Char('\n')));
    return 0;
}
