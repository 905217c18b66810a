#include <chrono>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "service/rental_client.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpRequest;
using testing_support::HttpResponse;

// This executable makes no QCoreApplication: the calls must fail at once
// and send nothing instead of half-working.
TEST(RentalClientWithoutApplication, FailsAtOnceAndSendsNothing)
{
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    const auto server = testing_support::HttpTestServer::start(
        [](const HttpRequest&) { return HttpResponse::json(R"({"data":[]})"); });
    ASSERT_TRUE(server);
    testing_support::DiagnosticsCapture capture;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(service::Get_Data_thuephone(server->address(), "t", 5s).kind,
              service::LookupOutcome::Kind::Sai_Token);
    EXPECT_FALSE(service::getNotice(server->address(), 5s));
    EXPECT_FALSE(service::getDaysLeft(server->address(), "t", 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(server->waitForRequests(1, 200ms));
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
