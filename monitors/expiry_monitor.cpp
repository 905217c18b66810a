#include "monitors/monitors.h"
#include "service/expiry_status.h"
#include "service/rental_client.h"
#include "service/token_file.h"

namespace monitors {

void CheckSTT(const std::string& serviceAddress, const std::string& programDir,
              const common::Sleeper& sleep, const ShowText& showStatus)
{
    for (;;) {
        if (const auto tokens = service::GetToken(programDir)) {
            for (const std::string& token : *tokens) {
                const auto daysLeft = service::getDaysLeft(serviceAddress, token);
                if (!daysLeft)
                    continue;
                if (const auto status = service::expiryStatusText(*daysLeft, token))
                    showStatus(*status);
            }
        }
        sleep(kExpiryPass);
    }
}

}  // namespace monitors
