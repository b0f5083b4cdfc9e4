#include "support/process_control.h"

#include <csignal>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

namespace balcor::test {

void killThisProcess()
{
    ::kill(::getpid(), SIGKILL);
    std::abort(); // not reached
}

bool sendTerminationSignal(const QProcess &process, int signal)
{
    return process.processId() > 0 && ::kill(pid_t(process.processId()), signal) == 0;
}

bool runningUnderWine()
{
    return false;
}

bool shutdownWrite(std::intptr_t socketDescriptor)
{
    return ::shutdown(static_cast<int>(socketDescriptor), SHUT_WR) == 0;
}

} // namespace balcor::test
