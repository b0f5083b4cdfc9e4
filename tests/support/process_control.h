#pragma once

#include <QProcess>

#include <csignal>
#include <cstdint>

// What the tests do to processes and sockets that Qt has no call for, behind one seam per system
// (process_control_posix.cpp, process_control_win.cpp).
namespace balcor::test {

/// Ends this process at once, as a power cut would: no destructor, no flush, no exit handler.
[[noreturn]] void killThisProcess();

/// Sends the termination signal `signal` (SIGTERM, SIGINT) to `process`. False where the system
/// has no such signals (Windows): the caller skips, saying so.
bool sendTerminationSignal(const QProcess &process, int signal);

/// Whether this program runs under Wine rather than on Windows (or anywhere else): a test that
/// needs what Wine lacks skips there, saying what.
bool runningUnderWine();

/// Closes the sending half of a connected socket, as a print client does once its job is sent.
bool shutdownWrite(std::intptr_t socketDescriptor);

/// Stops a helper program the test started (a simulator, a stand-in). Where the system has
/// termination signals it sends SIGTERM and waits up to `msecs` for the orderly exit, killing the
/// process if it does not come. Windows has none for a console program: QProcess::terminate()
/// posts WM_CLOSE to windows such a program has not got, so a wait after it always runs out; it is
/// killed there at once. True when the stop was asked in the orderly way: the caller may then
/// check the exit (NormalExit, its code).
inline bool stopHelper(QProcess &process, int msecs = 10000)
{
    if (process.state() == QProcess::NotRunning)
        return false;
    const bool asked = sendTerminationSignal(process, SIGTERM);
    if (!asked || !process.waitForFinished(msecs)) {
        process.kill();
        process.waitForFinished(5000);
    }
    return asked;
}

} // namespace balcor::test
