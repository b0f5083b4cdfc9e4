#include "platform/console.h"

#include <QString>
#include <QtGlobal>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>

namespace balcor::platform {

namespace {

bool handed(DWORD which)
{
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

/// The console behind `stream`, or null when it goes to a pipe, a file or nowhere.
HANDLE consoleOf(std::FILE *stream)
{
    const int fd = _fileno(stream);
    if (fd < 0)
        return nullptr;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) ? handle : nullptr;
}

} // namespace

void connectStandardStreams()
{
    const bool out = handed(STD_OUTPUT_HANDLE);
    const bool err = handed(STD_ERROR_HANDLE);
    // Nothing handed over: the console of the window that started the program, if any.
    if ((!out || !err) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (!out)
            std::freopen("CONOUT$", "w", stdout);
        if (!err)
            std::freopen("CONOUT$", "w", stderr);
    }
    if (handed(STD_ERROR_HANDLE) && qEnvironmentVariableIsEmpty("QT_FORCE_STDERR_LOGGING"))
        qputenv("QT_FORCE_STDERR_LOGGING", "1");
}

bool writeText(std::FILE *stream, std::string_view utf8)
{
    const HANDLE console = consoleOf(stream);
    if (!console)
        return writeBytes(stream, utf8);
    // What went through the stream before comes out before.
    if (std::fflush(stream) != 0)
        return false;
    const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    static_assert(sizeof(wchar_t) == sizeof(char16_t)); // a QString's UTF-16 is the console's
    // In pieces (a console refuses one write of much more than 64 KB), never between the two
    // halves of a character outside the basic plane. The console itself starts a new line at a
    // line feed.
    auto next = reinterpret_cast<const wchar_t *>(text.utf16());
    auto left = DWORD(text.size());
    while (left > 0) {
        DWORD piece = std::min<DWORD>(left, 8192);
        if (piece < left && IS_HIGH_SURROGATE(next[piece - 1]))
            --piece;
        DWORD written = 0;
        if (!::WriteConsoleW(console, next, piece, &written, nullptr) || written == 0)
            return false;
        next += written;
        left -= written;
    }
    return true;
}

bool writeBytes(std::FILE *stream, std::string_view bytes)
{
    // The C runtime opens the standard streams in text mode, which writes every line feed as
    // CR LF: a script reading the tool's lines would find a CR at the end of each value, and a
    // document would not be the bytes it is.
    if (std::fflush(stream) != 0 || _setmode(_fileno(stream), _O_BINARY) == -1)
        return false;
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size()
            && std::fflush(stream) == 0;
}

} // namespace balcor::platform
