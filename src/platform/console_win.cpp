#include "platform/console.h"

#include <QByteArray>
#include <QtGlobal>

#include <windows.h>

#include <cstdio>

namespace balcor::platform {

namespace {

bool handed(DWORD which)
{
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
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

} // namespace balcor::platform
