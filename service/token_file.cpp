#include "service/token_file.h"

#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QUrl>

namespace service {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return false;
        }
        if (i + length > bytes.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max)
                return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

std::string tokenFilePath(const std::string& programDir)
{
    return programDir + "/bin/token.txt";
}

std::optional<std::vector<std::string>> splitTokenLines(std::string_view bytes)
{
    // Editors such as older Windows Notepad put a byte-order mark first; it
    // is not part of the first token and the service would refuse it.
    if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        bytes.remove_prefix(kByteOrderMark.size());
    if (!isValidUtf8(bytes))
        return std::nullopt;

    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            tokens.emplace_back(bytes.substr(start));
            break;
        }
        tokens.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
        if (bytes[end] == '\r' && start < bytes.size() && bytes[start] == '\n')
            ++start;
    }
    return tokens;
}

std::optional<std::vector<std::string>> GetToken(const std::string& programDir)
{
    QFile file(QString::fromStdString(tokenFilePath(programDir)));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return splitTokenLines(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

bool open_file_Token(const std::string& programDir, const UrlOpener& open)
{
    const QString path = QString::fromStdString(tokenFilePath(programDir));
    if (!QFileInfo(path).isFile() || !open)
        return false;
    return open(QUrl::fromLocalFile(path));
}

}  // namespace service
