#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "relay/socket.h"

namespace relay {

// The program-wide record of the relays' listening endpoints that are open
// now. A relay consults it before it connects to a phone, so that it never
// connects to one of the program's own relays: a phone endpoint naming one
// (by mistake of the service or on purpose) would otherwise make every
// connection open another, each relayed into the next, until threads and
// descriptors run out.
//
// One entry per open relay listener: held by the relay, added when its
// listener listens, removed when the relay goes. Move-only.
class OwnListener {
public:
    OwnListener() = default;
    explicit OwnListener(Ipv4Endpoint endpoint);
    ~OwnListener();
    OwnListener(OwnListener&& other) noexcept;
    OwnListener& operator=(OwnListener&& other) noexcept;
    OwnListener(const OwnListener&) = delete;
    OwnListener& operator=(const OwnListener&) = delete;

private:
    void release() noexcept;

    std::optional<Ipv4Endpoint> m_endpoint;
};

// Whether a connection to (`address`, `port`), `address` in dotted IPv4
// form, would reach one of the listeners recorded now: one bound to that
// address and port, or to the wildcard address and that port when `address`
// is this machine's. The wildcard target 0.0.0.0 is taken as 127.0.0.1,
// where a connect() to it lands on Linux.
bool isOwnListener(const std::string& address, int port);

}  // namespace relay
