// LOAD TOKEN for a user with many rented phones, through the real window
// (offscreen), relays and Debian's adb, inside in_private_world.sh. Not
// timed: every wait is a bound, and the benchmark (bench/scale_bench.cpp)
// measures how long it takes.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "app/ui_mainwindow.h"
#include "tests/e2e/load/load_world.h"
#include "tests/support/diagnostics_capture.h"

namespace {

using namespace std::chrono_literals;

constexpr int kTokens = 25;
constexpr int kPhonesPerToken = 8;
constexpr std::size_t kPhones = kTokens * kPhonesPerToken;
// Each round is a new program meeting a new adb server: no phone may be lost
// to connects racing to start it, nor to a relay port taken between
// choosing and binding (a phone in a hundred, before relays took their port
// by binding it).
constexpr int kRounds = 2;

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

TEST(LoadTokens, EveryPhoneOfTwentyFiveTokensIsListedOnceAndIsADeviceInAdb)
{
    ASSERT_TRUE(load_testing::lanAddress()) << "run inside tests/e2e/in_private_world.sh";
    std::string why;
    const auto world = load_testing::LoadWorld::start(kTokens, kPhonesPerToken, why);
    ASSERT_TRUE(world) << why;
    const std::set<std::string> phones(world->phones().begin(), world->phones().end());
    ASSERT_EQ(phones.size(), kPhones);

    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new program each round, and no adb server until its connects
        // start one.
        world->killServer();
        testing_support::DiagnosticsCapture capture;
        Ui_MainWindow* window = load_testing::makeWindow(*world);
        window->SetWord();

        // Every row comes, or the program has stopped adding them.
        QElapsedTimer timer;
        timer.start();
        while (window->tableWidget->rowCount() < static_cast<int>(kPhones) && timer.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

        const std::vector<std::string> rows = load_testing::tableEndpoints(*window);
        const std::set<std::string> listed(rows.begin(), rows.end());
        EXPECT_EQ(rows.size(), kPhones) << joined(capture.lines());
        EXPECT_EQ(listed.size(), rows.size()) << "a relay endpoint is listed twice";

        // The registry holds each token's phones, and exactly the listed ones.
        std::set<std::string> recorded;
        for (const std::string& token : world->tokens()) {
            const std::vector<std::string> endpoints = window->LISTDE.endpointsOf(token);
            EXPECT_EQ(endpoints.size(), static_cast<std::size_t>(kPhonesPerToken)) << token;
            recorded.insert(endpoints.begin(), endpoints.end());
        }
        EXPECT_EQ(recorded, listed);

        // Each phone has one relay of this round.
        std::multiset<std::string> targets;
        for (const std::string& line : capture.lines()) {
            const auto dash = line.find("  -  ");
            if (dash != std::string::npos && listed.count(line.substr(0, dash)))
                targets.insert(line.substr(dash + 5));
        }
        EXPECT_EQ(targets, std::multiset<std::string>(phones.begin(), phones.end()));

        const std::vector<std::string> missing = load_testing::waitUntilAllDevice(rows, 60s);
        EXPECT_TRUE(missing.empty()) << missing.size() << " of " << rows.size()
                                     << " relays are not devices in adb, the first " << missing.front();
        if (::testing::Test::HasFailure())
            return;
    }
}

}  // namespace
