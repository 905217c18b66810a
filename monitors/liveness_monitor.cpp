#include "adb/adb_runner.h"
#include "common/diagnostics.h"
#include "monitors/monitors.h"
#include "service/rental_client.h"
#include "service/token_file.h"

namespace monitors {
namespace {

enum class Pass { Waited, NoWait, Failed };

Pass checkTokensOnce(const std::string& serviceAddress, const std::string& programDir,
                     const relay::DeviceRegistry& registry, const QString& adb,
                     const common::Sleeper& sleep)
{
    const auto tokens = service::GetToken(programDir);
    if (!tokens)
        return Pass::Failed;

    bool waited = false;
    for (const std::string& token : *tokens) {
        const service::LookupOutcome outcome = service::Get_Data_thuephone(serviceAddress, token);
        const std::vector<std::string> endpoints =
            outcome.kind == service::LookupOutcome::Kind::Sai_Token ? registry.endpointsOf(token)
                                                                    : std::vector<std::string>{};
        if (endpoints.empty()) {
            sleep(kLivenessWait);
            waited = true;
            continue;
        }
        for (const std::string& endpoint : endpoints) {
            if (!adb::disconnectInTurn(adb, QString::fromStdString(endpoint))) {
                common::diag(common::echoText("adb disconnect " + endpoint + " not started: no thread"));
                return Pass::Failed;
            }
        }
    }
    return waited ? Pass::Waited : Pass::NoWait;
}

}  // namespace

void CheckliveToken(const std::string& serviceAddress, const std::string& programDir,
                    const relay::DeviceRegistry& registry, const QString& adb,
                    const common::Sleeper& sleep)
{
    for (;;) {
        switch (checkTokensOnce(serviceAddress, programDir, registry, adb, sleep)) {
        case Pass::Waited:
            break;
        case Pass::NoWait:
            sleep(kIdlePassPause);
            break;
        case Pass::Failed:
            sleep(kLivenessWait);
            break;
        }
    }
}

}  // namespace monitors
