#pragma once

class QCoreApplication;

namespace balcor {

/// Turns SIGTERM, SIGINT and SIGHUP into an orderly quit of the event loop, so what the store has
/// pending is written before the process ends (a service manager or a closing terminal stops us
/// that way). Nothing to do on Windows, where the session's end reaches Qt as a window message.
/// False when the handlers could not be installed. The command-line tools use it too.
bool quitOnTerminationSignals(QCoreApplication &app);

} // namespace balcor
