#pragma once

#include <string_view>

namespace balcor::satemu {

/// The official sale-data input schema (layout 0.07), built into the library: a device checks
/// every document against it, so the emulator does too unless told otherwise.
std::string_view builtinInputSchema();

} // namespace balcor::satemu
