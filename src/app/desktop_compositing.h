#pragma once

namespace balcor {

/// Whether the desktop blends translucent windows over what lies beneath them (a compositing
/// window manager). Without one, a translucent window's pixels reach the screen as they are
/// drawn: a see-through veil turns black, and the dialogs must paint what is under them.
bool desktopComposites();

} // namespace balcor
