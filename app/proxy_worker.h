#pragma once

#include <QString>

#include <functional>
#include <string>

#include "relay/device_registry.h"
#include "relay/lan_address.h"
#include "service/rental_rows.h"
#include "service/replies.h"

namespace proxy {

// What a proxy worker needs from the program around it.
struct ProxyContext {
    relay::LanAddressLookup lanAddress;
    relay::DeviceRegistry* registry = nullptr;
    QString adbProgram;
    // Lists an opened relay in the device table (posted to the GUI thread).
    std::function<void(const service::PhoneRow& phone, const std::string& endpoint)> addRow;
};

// The proxy worker of one token. Ends at once unless `outcome` carries a
// rental list. Otherwise looks the LAN address up once and, for each rental
// row in order: opens a relay towards the phone on that address and a
// random free port, queues `adb connect` on the endpoint
// (adb::connectInTurn: it runs when its turn comes, on a runner of the adb
// library), records the endpoint in the registry under `token` (after the
// connect is asked for, so that any disconnect of it comes after), writes
// "<endpoint>  -  <host>:<port>" and lists the row. Then serves all of the token's
// relays for the rest of the run; connections that arrive meanwhile wait in
// the listeners' backlog.
//
// A row that cannot be used (malformed, or a relay that cannot be opened:
// no free port, no descriptor left; or a connect that cannot be queued, as
// the system refuses a thread) is passed over with one diagnostic line
// naming the row and the reason; the rows after it go on and every relay
// that opened (and was not passed over) is served. Rows past service::kMaxRowsPerReply are skipped
// with one line for all of them.
// Returns when nothing was opened or the serving loop fails.
void start_proxy(const service::LookupOutcome& outcome, const std::string& token,
                 const ProxyContext& context);

}  // namespace proxy
