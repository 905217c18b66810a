#include "relay/own_listeners.h"

#include <map>
#include <mutex>
#include <utility>

namespace relay {
namespace {

const std::string kAnyAddress = "0.0.0.0";
const std::string kLoopback = "127.0.0.1";

// Listening endpoints by (address, port), counted: a relay and a test's
// second relay may hold the same endpoint while one of them closes.
class Record {
public:
    void add(const Ipv4Endpoint& endpoint)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_open[key(endpoint.address, endpoint.port)];
    }

    void remove(const Ipv4Endpoint& endpoint)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_open.find(key(endpoint.address, endpoint.port));
        if (found != m_open.end() && --found->second == 0)
            m_open.erase(found);
    }

    bool holds(const std::string& address, std::uint16_t port) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_open.count(key(address, port)) != 0;
    }

private:
    static std::pair<std::string, std::uint16_t> key(const std::string& address, std::uint16_t port)
    {
        return {address, port};
    }

    mutable std::mutex m_lock;
    std::map<std::pair<std::string, std::uint16_t>, int> m_open;
};

Record& record()
{
    static Record theRecord;
    return theRecord;
}

}  // namespace

OwnListener::OwnListener(Ipv4Endpoint endpoint) : m_endpoint(std::move(endpoint))
{
    record().add(*m_endpoint);
}

OwnListener::~OwnListener()
{
    release();
}

OwnListener::OwnListener(OwnListener&& other) noexcept : m_endpoint(std::move(other.m_endpoint))
{
    other.m_endpoint.reset();
}

OwnListener& OwnListener::operator=(OwnListener&& other) noexcept
{
    if (this != &other) {
        release();
        m_endpoint = std::move(other.m_endpoint);
        other.m_endpoint.reset();
    }
    return *this;
}

void OwnListener::release() noexcept
{
    if (m_endpoint) {
        record().remove(*m_endpoint);
        m_endpoint.reset();
    }
}

bool isOwnListener(const std::string& address, int port)
{
    if (port < 0 || port > 65535)
        return false;
    const auto wanted = static_cast<std::uint16_t>(port);
    const std::string& target = address == kAnyAddress ? kLoopback : address;
    if (record().holds(target, wanted))
        return true;
    return record().holds(kAnyAddress, wanted) && isAddressOfThisMachine(target);
}

}  // namespace relay
