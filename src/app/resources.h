#pragma once

namespace balcor {

/// Registers the images compiled into the program (needed once, before a screen shows a logo:
/// the resources live in a static library, which the linker would otherwise leave out).
void initResources();

} // namespace balcor
