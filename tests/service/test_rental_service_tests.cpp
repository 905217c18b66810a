#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include "service/expiry_status.h"
#include "service/rental_client.h"
#include "service/rental_rows.h"
#include "tests/support/diagnostics_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using service::SentValue;
using Kind = service::LookupOutcome::Kind;

// Runs the stand-in service on a free loopback port for one test.
class StandInService : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_config = m_dir.writeFile("service config.json", R"({
          "notice": "Bảo trì lúc <b>22h</b>",
          "tokens": {
            "tok&1": {"days": 2,
                      "rows": [[1, "z", "x", "y", "127.0.0.1:5555", "2026-12-01", "Đang thuê"],
                               [2, "c", "a", "b", "127.0.0.1: +6000", 7, "Hết hạn"]]},
            "idle": {"days": "02", "rows": []},
            "no days": {}
          }
        })");
        m_process.setProgram(TEST_RENTAL_SERVICE);
        m_process.setArguments({"--listen", "127.0.0.1:0", "--config", QString::fromStdString(m_config)});
        m_process.start();
        ASSERT_TRUE(m_process.waitForStarted(5000));
        ASSERT_TRUE(m_process.waitForReadyRead(5000));
        const std::string line = m_process.readLine().trimmed().toStdString();
        const std::string prefix = "listening on 127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        m_address = "http://127.0.0.1:" + line.substr(prefix.size()) + "/";
    }

    void TearDown() override
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    testing_support::TempDir m_dir{"vorna stand-in"};
    std::string m_config;
    QProcess m_process;
    std::string m_address;
};

TEST_F(StandInService, AnswersTheThreeCalls)
{
    testing_support::DiagnosticsCapture capture;

    EXPECT_EQ(service::getNotice(m_address, 5s), "Bảo trì lúc <b>22h</b>");

    const service::LookupOutcome list = service::Get_Data_thuephone(m_address, "tok&1", 5s);
    ASSERT_EQ(list.kind, Kind::RentalList);
    const service::RentalRows rows = service::deriveRows(list.reply);
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(std::get<service::PhoneRow>(rows.rows[0]),
              (service::PhoneRow{"x-y-z", "127.0.0.1", 5555, "2026-12-01", "Đang thuê"}));
    EXPECT_EQ(std::get<service::PhoneRow>(rows.rows[1]),
              (service::PhoneRow{"a-b-c", "127.0.0.1", 6000, "7", "Hết hạn"}));

    EXPECT_EQ(service::Get_Data_thuephone(m_address, "idle", 5s).kind, Kind::No_re);
    EXPECT_EQ(service::Get_Data_thuephone(m_address, "unknown", 5s).kind, Kind::Sai_Token);
    EXPECT_EQ(service::Get_Data_thuephone(m_address, "tok", 5s).kind, Kind::Sai_Token);
    EXPECT_EQ(capture.lines().size(), 4u) << "every reply is JSON and written";

    const std::optional<SentValue> days = service::getDaysLeft(m_address, "tok&1", 5s);
    ASSERT_TRUE(days);
    EXPECT_EQ(*days, (SentValue{SentValue::Kind::Number, "2"}));
    EXPECT_EQ(service::expiryStatusText(*days, "tok&1"), "[*ok&1:SẮP HẾT HẠN, CÒN 2 NGÀY]");
    EXPECT_EQ(service::getDaysLeft(m_address, "idle", 5s), (SentValue{SentValue::Kind::Text, "02"}));
    EXPECT_FALSE(service::getDaysLeft(m_address, "no days", 5s));
    EXPECT_FALSE(service::getDaysLeft(m_address, "unknown", 5s));
}

TEST_F(StandInService, ReadsItsConfigurationForEveryRequest)
{
    testing_support::DiagnosticsCapture quiet;
    EXPECT_EQ(service::Get_Data_thuephone(m_address, "idle", 5s).kind, Kind::No_re);
    m_dir.writeFile("service config.json", R"({"tokens": {}})");
    EXPECT_EQ(service::Get_Data_thuephone(m_address, "idle", 5s).kind, Kind::Sai_Token);
    EXPECT_FALSE(service::getNotice(m_address, 5s));
}

}  // namespace
