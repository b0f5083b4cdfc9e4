#pragma once

#include <QProcess>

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

/// Stops a child program and waits for it: SIGTERM where the system has signals (the child ends
/// in order), at once on Windows, where QProcess::terminate() only posts WM_CLOSE to windows a
/// console program does not have (it would wait out the whole timeout, then leave it running).
/// True when the child ended by itself, with exit code 0.
bool stopProcess(QProcess &process, int timeoutMs = 10000);

/// Closes the sending half of a connected socket, as a print client does once its job is sent.
bool shutdownWrite(std::intptr_t socketDescriptor);

} // namespace balcor::test
