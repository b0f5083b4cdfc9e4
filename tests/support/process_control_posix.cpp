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

bool stopProcess(QProcess &process, int timeoutMs)
{
    if (process.state() == QProcess::NotRunning)
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    process.terminate();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool shutdownWrite(std::intptr_t socketDescriptor)
{
    return ::shutdown(static_cast<int>(socketDescriptor), SHUT_WR) == 0;
}

} // namespace balcor::test
