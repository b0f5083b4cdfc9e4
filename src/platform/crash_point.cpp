#include "platform/crash_point.h"

#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace balcor {

void crashPoint(const char *name)
{
    // Read once: the variable names one point for the life of the process.
    static const std::string chosen = [] {
        const char *value = std::getenv("BALCOR_TEST_CRASH_AT");
        return std::string(value ? value : "");
    }();
    if (chosen.empty() || chosen != name)
        return;
#ifdef _WIN32
    // 0xf291 is the code QProcess::kill() ends a process with: the test that starts us reads it
    // as a crash, as it reads SIGKILL elsewhere (any other code is a normal exit to QProcess).
    TerminateProcess(GetCurrentProcess(), 0xf291);
#else
    std::raise(SIGKILL);
#endif
    std::_Exit(137);
}

} // namespace balcor
