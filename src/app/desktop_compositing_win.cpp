#include "app/desktop_compositing.h"

#include <windows.h>

#include <dwmapi.h>

namespace balcor {

// Since Windows 8 the desktop window manager composes every window and says so here; a desktop
// that cannot (Wine on an X server without a compositor, a remote session of an older server)
// answers FALSE, and a translucent window would reach the screen black.
bool desktopComposites()
{
    BOOL enabled = FALSE;
    return SUCCEEDED(DwmIsCompositionEnabled(&enabled)) && enabled;
}

} // namespace balcor
