#pragma once

#include "models/json.h"

#include <string_view>

namespace balcor {

/// Deepest nesting of arrays and objects accepted from outside. Our records are at most a few
/// levels deep; what goes past this is a hostile or broken answer, and copying, dumping or
/// storing it recursively would overflow the stack.
inline constexpr int kMaxJsonDepth = 64;

/// Whether the arrays and objects of a JSON text nest deeper than `maxDepth` (brackets inside
/// strings do not count). A text that is not JSON at all is left for the parser to refuse.
bool jsonNestsDeeperThan(std::string_view text, int maxDepth = kMaxJsonDepth);

/// Parses UTF-8 JSON from outside: FormatError when it is not JSON or nests deeper than
/// kMaxJsonDepth, naming `what` ("the back office's answer") in the message.
Json parseOutsideJson(std::string_view text, const char *what);

} // namespace balcor
