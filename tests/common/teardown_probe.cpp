#include "tests/common/teardown_probe.h"

#include <cstdio>
#include <string>

namespace {

struct Probe {
    std::string path;
    ~Probe()
    {
        if (path.empty())
            return;
        if (std::FILE* marker = std::fopen(path.c_str(), "wb")) {
            std::fputs("torn down\n", marker);
            std::fclose(marker);
        }
    }
};

Probe probe;

}  // namespace

void armTeardownProbe(const char* path)
{
    probe.path = path;
}
