#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace balcor::satemu {

/// Strict XML checks through libxml2: pugixml (which reads the documents) is lenient about
/// things a device refuses, such as bytes that are not UTF-8.
class XmlChecker final
{
public:
    /// Empty when `xml` is a well-formed document, else the parser's first complaint. With a
    /// schema path, the document must also be valid against that schema; without one, against
    /// the built-in input schema when `builtinSchema` is set.
    static std::optional<std::string> check(std::string_view xml,
                                            const std::filesystem::path &schemaPath,
                                            bool builtinSchema = false);
};

} // namespace balcor::satemu
