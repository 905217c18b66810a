#include "adb/device_listing.h"

#include <QChar>
#include <QString>

namespace adb {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// ASCII decoding that cannot fail: a byte outside ASCII stands for nothing
// we could trust, so it becomes one replacement character instead.
QString decodeAscii(const QByteArray& bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        text.append(value < 0x80 ? QChar(value) : QChar(kReplacement));
    }
    return text;
}

bool namesNetworkDevice(const QString& piece)
{
    return piece.contains(QLatin1String("device"), Qt::CaseSensitive)
           && !piece.contains(QLatin1String("offline"), Qt::CaseSensitive)
           && piece.contains(QLatin1Char('.'), Qt::CaseSensitive);
}

}  // namespace

DeviceListing parseDeviceListing(const QByteArray& output)
{
    // The header comes first and adb ends with a blank line, so the device
    // lines are the pieces between the first and the last two. A "\r" of a
    // CRLF line end stays in its piece; it never hides a name before a tab.
    const QStringList pieces = decodeAscii(output).split(QLatin1Char('\n'));
    DeviceListing listing;
    for (int i = 1; i + 2 < pieces.size(); ++i) {
        const QString& piece = pieces.at(i);
        listing.consideredPieces.append(piece);
        if (namesNetworkDevice(piece))
            listing.endpoints.append(piece.left(piece.indexOf(QLatin1Char('\t'))));  // whole piece without a tab
    }
    return listing;
}

}  // namespace adb
