#include "app/shell_thread.h"

namespace app {

ShellThreadScope::ShellThreadScope() = default;
ShellThreadScope::~ShellThreadScope() = default;

}  // namespace app
