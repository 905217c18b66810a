// process_end_driver MARKER CODE end|return
// Arms the teardown probe to create MARKER, then ends with exit code CODE:
// through common::endProcessNow ("end"), or by returning from main
// ("return"), which runs every library's teardown.
#include <cstdlib>
#include <cstring>

#include "common/process_end.h"
#include "tests/common/teardown_probe.h"

int main(int argc, char** argv)
{
    if (argc != 4)
        return 64;
    armTeardownProbe(argv[1]);
    const int code = std::atoi(argv[2]);
    if (std::strcmp(argv[3], "end") == 0)
        common::endProcessNow(code);
    return code;
}
