#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace relay {

// Which local relay endpoints were opened for which token, in opening order.
// Entries are only ever added. Proxy workers append while monitors read, so
// every access goes through one lock and readers get a copy.
class DeviceRegistry {
public:
    void append(const std::string& token, const std::string& endpoint)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_endpoints[token].push_back(endpoint);
    }

    // A copy of the token's endpoints; empty when none was recorded.
    std::vector<std::string> endpointsOf(const std::string& token) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_endpoints.find(token);
        return found == m_endpoints.end() ? std::vector<std::string>{} : found->second;
    }

private:
    mutable std::mutex m_lock;
    std::map<std::string, std::vector<std::string>> m_endpoints;
};

}  // namespace relay
