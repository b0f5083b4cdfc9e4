#include "support/process_control.h"

// winsock2.h before windows.h, which would pull in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <cstdlib>

namespace balcor::test {

void killThisProcess()
{
    // 0xf291 is the code QProcess::kill() ends a process with: a parent's QProcess reads it as a
    // crash, as it reads SIGKILL on Linux.
    ::TerminateProcess(::GetCurrentProcess(), 0xf291);
    std::abort(); // not reached
}

bool sendTerminationSignal(const QProcess &, int)
{
    return false;
}

bool runningUnderWine()
{
    // Wine's ntdll exports its version; Windows's never does.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool stopProcess(QProcess &process, int timeoutMs)
{
    if (process.state() == QProcess::NotRunning)
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    process.kill();
    process.waitForFinished(timeoutMs);
    return false;
}

bool shutdownWrite(std::intptr_t socketDescriptor)
{
    return ::shutdown(static_cast<SOCKET>(socketDescriptor), SD_SEND) == 0;
}

} // namespace balcor::test
