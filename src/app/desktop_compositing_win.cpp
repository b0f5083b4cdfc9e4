#include "app/desktop_compositing.h"

namespace balcor {

// The desktop window manager has composed every window since Windows 8; the program runs on
// nothing older.
bool desktopComposites()
{
    return true;
}

} // namespace balcor
