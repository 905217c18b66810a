#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "common/sleeper.h"

namespace testing_support {

// Thrown by a RecordingSleeper to end the endless loop under test.
struct StopLoop {};

// A sleeper that records each wait and returns at once; after `limit`
// waits it throws StopLoop, which ends the loop that called it.
class RecordingSleeper {
public:
    explicit RecordingSleeper(std::size_t limit) : m_limit(limit) {}

    common::Sleeper sleeper()
    {
        return [this](std::chrono::seconds wait) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_waits.push_back(wait.count());
            if (m_waits.size() >= m_limit)
                throw StopLoop{};
        };
    }

    std::vector<long long> waits() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_waits;
    }

private:
    mutable std::mutex m_lock;
    std::size_t m_limit;
    std::vector<long long> m_waits;
};

}  // namespace testing_support
