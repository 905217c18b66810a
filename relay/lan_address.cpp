#include "relay/lan_address.h"

#include "relay/socket.h"

namespace relay {

std::optional<std::string> lookupLanAddress()
{
    const Result<std::string> name = localHostName();
    if (!name)
        return std::nullopt;
    Result<std::string> address = firstIpv4Address(name.value());
    if (!address)
        return std::nullopt;
    return std::move(address.value());
}

}  // namespace relay
