#pragma once

#include <cstdio>
#include <string_view>

namespace balcor::platform {

/// Where the program's diagnostic lines and --help text go. On Windows the program is a window
/// program without a console: its stdout and stderr are whatever the starter handed it (a pipe or
/// a file when a script or test starts it), or nothing at all; started from a console window, it
/// writes to that console. Qt's own messages then go to stderr too, not to the debugger channel
/// Qt picks for a program without a console. Nothing to do elsewhere. Call before QApplication.
void connectStandardStreams();

/// Writes UTF-8 text to `stream` (stdout or stderr) so that whoever reads it sees the same
/// characters on every system: a pipe or a file gets the UTF-8 bytes unchanged, lines ending in a
/// line feed only; a Windows console gets the characters themselves, whatever its code page (850,
/// a Brazilian console's, would show the UTF-8 of "Não" as "N├úo"). False when the text could not
/// be written in full.
bool writeText(std::FILE *stream, std::string_view utf8);

/// Writes `bytes` to `stream` exactly: no line-end translation, no re-encoding (documents, printer
/// bytes). False when they could not be written in full.
bool writeBytes(std::FILE *stream, std::string_view bytes);

} // namespace balcor::platform
