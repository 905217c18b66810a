#include "relay/random_source.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#endif

namespace relay {

std::array<std::uint32_t, 8> systemEntropy()
{
    std::array<std::uint32_t, 8> words{};
#ifdef _WIN32
    // Not std::random_device: the libstdc++ of the MinGW kits before GCC 9.2
    // implements it as a fixed-seed engine, the same sequence in every run.
    // BCryptGenRandom with the system-preferred generator needs no algorithm
    // handle (Windows 7 and later).
    if (BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(words.data()),
                                         static_cast<ULONG>(sizeof words), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return words;
#endif
    // libstdc++ on Linux reads the kernel's generator (getrandom or
    // /dev/urandom) or the processor's RDRAND.
    std::random_device device;
    for (std::uint32_t& word : words)
        word = device();
    return words;
}

namespace {

std::mt19937 seededEngine()
{
    const std::array<std::uint32_t, 8> words = systemEntropy();
    std::seed_seq seed(words.begin(), words.end());
    return std::mt19937(seed);
}

}  // namespace

RandomSource::RandomSource() : m_engine(seededEngine()) {}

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
