#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QFile>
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
        // Its output goes to files, not pipes: closing a pipe that Qt still
        // reads waits on Windows, without a bound, for the cancelled read to
        // report back, and a test must not rest on a wait without a bound.
        const QString output = QString::fromStdString(m_dir.path() + "/service output.txt");
        const QString errors = QString::fromStdString(m_dir.path() + "/service errors.txt");
        m_process.setStandardInputFile(QProcess::nullDevice());
        m_process.setStandardOutputFile(output);
        m_process.setStandardErrorFile(errors);
        m_process.setProgram(TEST_RENTAL_SERVICE);
        m_process.setArguments({"--listen", "127.0.0.1:0", "--config", QString::fromStdString(m_config)});
        m_process.start();
        ASSERT_TRUE(m_process.waitForStarted(5000)) << m_process.errorString().toStdString();
        const std::string line = firstLineOf(output, 10s);
        const std::string prefix = "listening on 127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << "first line: " << line << "; errors: " << contentOf(errors);
        m_address = "http://127.0.0.1:" + line.substr(prefix.size()) + "/";
    }

    void TearDown() override
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        EXPECT_TRUE(m_process.waitForFinished(5000)) << "the stand-in service did not end";
    }

    static std::string contentOf(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

    // The first whole line the service writes to `path`, waiting at most
    // `limit`; what is there when the service ends or the limit passes.
    std::string firstLineOf(const QString& path, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string text = contentOf(path);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end
               && m_process.state() != QProcess::NotRunning) {
            m_process.waitForFinished(20);
            text = contentOf(path);
        }
        const std::size_t lineEnd = text.find_first_of("\r\n");
        return text.substr(0, lineEnd);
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
