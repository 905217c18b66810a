#include "app/proxy_worker.h"

#include <utility>
#include <vector>

#include "adb/adb_runner.h"
#include "common/diagnostics.h"
#include "relay/relay.h"

namespace proxy {
namespace {

void skipRow(std::size_t index, const std::string& reason)
{
    common::diag("Row " + std::to_string(index) + " skipped: " + reason);
}

}  // namespace

void start_proxy(const service::LookupOutcome& outcome, const std::string& token,
                 const ProxyContext& context)
{
    if (outcome.kind != service::LookupOutcome::Kind::RentalList)
        return;

    const std::optional<std::string> lan = context.lanAddress();
    if (!lan) {
        common::diag("No LAN address found for this machine; no phone opened");
        return;
    }

    const service::RentalRows rentals = service::deriveRows(outcome.reply);
    if (!rentals.dataProblem.empty()) {
        common::diag("No phone opened: " + rentals.dataProblem);
        return;
    }

    std::vector<relay::Relay> group;
    for (std::size_t index = 0; index < rentals.rows.size(); ++index) {
        const auto* phone = std::get_if<service::PhoneRow>(&rentals.rows[index]);
        if (!phone) {
            skipRow(index, std::get<service::MalformedRow>(rentals.rows[index]).reason);
            continue;
        }
        relay::Result<relay::Relay> opened = relay::openRelayOnFreePort(*lan, phone->remoteHost, phone->remotePort);
        if (!opened) {
            skipRow(index, "relay not opened: " + opened.error().description);
            continue;
        }
        const std::string endpoint = *lan + ":" + std::to_string(opened.value().localPort);
        // Listening already: adb's connection waits in the backlog until the
        // group is served below. The connect waits its turn among the adb
        // runs (adb::kMaxAdbChildren at once); one that cannot even be
        // queued skips the phone: its relay closes unserved and it is not
        // listed. It is queued before the endpoint is recorded, so that a
        // liveness disconnect of this endpoint is always asked for after it
        // and runs after it.
        if (!adb::connectInTurn(context.adbProgram, QString::fromStdString(endpoint))) {
            skipRow(index, "adb connect not started: no thread");
            continue;
        }
        context.registry->append(token, endpoint);
        common::diag(endpoint + "  -  " + phone->remoteHost + ":" + std::to_string(phone->remotePort));
        group.push_back(std::move(opened.value()));
        context.addRow(*phone, endpoint);
    }

    if (rentals.rowsPastBound > 0) {
        const std::size_t first = rentals.rows.size();
        common::diag("Rows " + std::to_string(first) + " to " + std::to_string(first + rentals.rowsPastBound - 1)
                     + " skipped: only the first " + std::to_string(service::kMaxRowsPerReply)
                     + " rows of a reply are used");
    }

    if (!group.empty())
        relay::serve(std::move(group));
}

}  // namespace proxy
