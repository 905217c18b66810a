#include "common/process_end.h"

#include <cstdlib>

namespace common {

void endProcessNow(int code)
{
    std::_Exit(code);
}

}  // namespace common
