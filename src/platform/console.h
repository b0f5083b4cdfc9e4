#pragma once

namespace balcor::platform {

/// Where the program's diagnostic lines and --help text go. On Windows the program is a window
/// program without a console: its stdout and stderr are whatever the starter handed it (a pipe or
/// a file when a script or test starts it), or nothing at all; started from a console window, it
/// writes to that console. Qt's own messages then go to stderr too, not to the debugger channel
/// Qt picks for a program without a console. Nothing to do elsewhere. Call before QApplication.
void connectStandardStreams();

} // namespace balcor::platform
