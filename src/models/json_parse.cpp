#include "models/json_parse.h"

#include "models/errors.h"

#include <string>

namespace balcor {

bool jsonNestsDeeperThan(std::string_view text, int maxDepth)
{
    // A single pass without recursion: the check has to hold for inputs that would break a
    // recursive one.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth)
                return true;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

Json parseOutsideJson(std::string_view text, const char *what)
{
    if (jsonNestsDeeperThan(text))
        throw FormatError(std::string(what) + " nests deeper than " + std::to_string(kMaxJsonDepth)
                          + " levels");
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception &e) {
        throw FormatError(std::string(what) + " is not JSON: " + e.what());
    }
}

} // namespace balcor
