#include <string>

#include <gtest/gtest.h>

#include "adb/device_listing.h"

namespace {

struct ListingCase {
    const char* name;
    QByteArray output;
    QStringList considered;
    QStringList endpoints;
};

const QString kFffd(QChar(0xFFFD));

std::vector<ListingCase> listingCases()
{
    return {
        {"network device, emulator, offline device and final blank",
         "List of devices attached\n192.168.1.20:5555\tdevice\nemulator-5554\tdevice\n"
         "192.168.1.21:5555\toffline\n\n",
         {"192.168.1.20:5555\tdevice", "emulator-5554\tdevice", "192.168.1.21:5555\toffline"},
         {"192.168.1.20:5555"}},
        {"header only", "List of devices attached\n\n", {}, {}},
        {"empty output", "", {}, {}},
        {"header without any line end", "List of devices attached", {}, {}},
        {"one device, nothing after its line end",
         "List of devices attached\n10.0.0.1:5555\tdevice\n", {}, {}},
        {"CRLF line ends keep their CR in the pieces, not in the endpoints",
         "List of devices attached\r\n192.168.1.20:5555\tdevice\r\nemulator-5554\tdevice\r\n"
         "192.168.1.21:5555\toffline\r\n\r\n",
         {"192.168.1.20:5555\tdevice\r", "emulator-5554\tdevice\r", "192.168.1.21:5555\toffline\r"},
         {"192.168.1.20:5555"}},
        {"no final blank line: the last device line is skipped",
         "List of devices attached\n10.0.0.1:5555\tdevice\n10.0.0.2:5555\tdevice\n",
         {"10.0.0.1:5555\tdevice"},
         {"10.0.0.1:5555"}},
        {"several network devices keep listing order",
         "List of devices attached\n10.0.0.9:40001\tdevice\n10.0.0.3:40002\tdevice\n"
         "10.0.0.5:40003\tdevice\n\n",
         {"10.0.0.9:40001\tdevice", "10.0.0.3:40002\tdevice", "10.0.0.5:40003\tdevice"},
         {"10.0.0.9:40001", "10.0.0.3:40002", "10.0.0.5:40003"}},
        {"without a tab the whole piece is the endpoint",
         "List of devices attached\n10.0.0.3:5555 device\n\n",
         {"10.0.0.3:5555 device"},
         {"10.0.0.3:5555 device"}},
        {"only the first tab separates",
         "List of devices attached\n10.0.0.4:5555\tdevice\textra\n\n",
         {"10.0.0.4:5555\tdevice\textra"},
         {"10.0.0.4:5555"}},
        {"the tests are case-sensitive and look at the whole piece",
         "List of devices attached\n10.0.0.5:5555\tDEVICE\n10.0.0.6:5555\tunauthorized\n"
         "usb0serial\tdevice\nmy.device\tunauthorized\n10.0.0.7:5555\tdevice offline\n\n",
         {"10.0.0.5:5555\tDEVICE", "10.0.0.6:5555\tunauthorized", "usb0serial\tdevice",
          "my.device\tunauthorized", "10.0.0.7:5555\tdevice offline"},
         {"my.device"}},
        {"lines before the header are pieces like any other",
         "* daemon started successfully\nList of devices attached\n10.0.0.8:5555\tdevice\n\n",
         {"List of devices attached", "10.0.0.8:5555\tdevice"},
         {"10.0.0.8:5555"}},
        {"bytes outside ASCII become one replacement character each",
         "List of devices attached\n10.0.0.\xC3\xA9:5555\tdevice\n\xFF\xFE\x80 garbage\n\n",
         {"10.0.0." + kFffd + kFffd + ":5555\tdevice", kFffd + kFffd + kFffd + " garbage"},
         {"10.0.0." + kFffd + kFffd + ":5555"}},
        {"NUL and other control bytes pass unchanged",
         QByteArray("List of devices attached\n10.0.0.9:5555\tdevice\x01\0\n\n", 50),
         {QString::fromLatin1("10.0.0.9:5555\tdevice\x01\0", 22)},
         {"10.0.0.9:5555"}},
    };
}

TEST(DeviceListing, ParsesTheTableOfOutputs)
{
    for (const ListingCase& c : listingCases()) {
        SCOPED_TRACE(c.name);
        const adb::DeviceListing listing = adb::parseDeviceListing(c.output);
        EXPECT_EQ(listing.consideredPieces, c.considered);
        EXPECT_EQ(listing.endpoints, c.endpoints);
    }
}

TEST(DeviceListing, EveryByteValueIsSafe)
{
    QByteArray all;
    for (int value = 0; value < 256; ++value)
        all.append(static_cast<char>(value));
    const QByteArray output = "List\n" + all + "\n" + all + ".device\t\n\n";
    const adb::DeviceListing listing = adb::parseDeviceListing(output);
    // The "\n" inside `all` splits each copy once more: seven pieces.
    ASSERT_EQ(listing.consideredPieces.size(), 4);
    EXPECT_EQ(listing.endpoints.size(), 1);
    for (const QString& piece : listing.consideredPieces) {
        for (const QChar c : piece)
            EXPECT_TRUE(c.unicode() < 0x80 || c.unicode() == 0xFFFD);
    }
}

}  // namespace
