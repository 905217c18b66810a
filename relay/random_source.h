#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

namespace relay {

// Uniform integers from one engine, seeded unpredictably once per process,
// so that relay ports differ from run to run. Safe to draw from any thread.
class RandomSource {
public:
    // The program-wide source every proxy worker draws its ports from.
    static RandomSource& program();

    // A value drawn uniformly from [low, high], both ends included.
    int uniform(int low, int high);

private:
    RandomSource();

    std::mutex m_lock;
    std::mt19937 m_engine;
};

// Fresh words from the operating system's entropy source, for seeding.
std::array<std::uint32_t, 8> systemEntropy();

}  // namespace relay
