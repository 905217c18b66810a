#include "relay/random_source.h"

namespace relay {

RandomSource::RandomSource() : m_engine(std::random_device{}()) {}

RandomSource& RandomSource::program()
{
    static RandomSource source;
    return source;
}

int RandomSource::uniform(int low, int high)
{
    std::uniform_int_distribution<int> distribution(low, high);
    std::lock_guard<std::mutex> guard(m_lock);
    return distribution(m_engine);
}

}  // namespace relay
