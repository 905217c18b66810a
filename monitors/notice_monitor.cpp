#include "common/diagnostics.h"
#include "monitors/monitors.h"
#include "service/rental_client.h"

namespace monitors {

void CheckTBNB(const std::string& serviceAddress, const common::Sleeper& sleep,
               const ShowText& showNotice)
{
    for (;;) {
        if (const std::optional<std::string> notice = service::getNotice(serviceAddress)) {
            common::diag(common::echoText(*notice));
            showNotice(*notice);
            sleep(kNoticeRefresh);
        } else {
            common::diag("Lỗi");
            showNotice(std::string());
            sleep(kNoticeRetry);
        }
    }
}

}  // namespace monitors
