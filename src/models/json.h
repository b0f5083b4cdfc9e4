#pragma once

#include <nlohmann/json.hpp>

namespace balcor {

/// JSON as the back office sends it: key order kept, integers, floats, strings and booleans told
/// apart.
using Json = nlohmann::ordered_json;

} // namespace balcor
