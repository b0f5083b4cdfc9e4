#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace balcor::satemu {

/// Standard Base64 (RFC 4648 alphabet, with padding, no line breaks).
std::string base64Encode(std::string_view bytes);

/// SHA-256 digest of `bytes`. Used only to derive stable pseudo-random values (cNF, signature
/// fields), so that a fixed clock gives byte-identical documents from run to run.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

/// Re-encodes UTF-8 text in windows-1252, the way some vendor libraries answer; characters the
/// code page lacks become '?'. Invalid UTF-8 sequences are copied byte by byte.
std::string utf8ToWindows1252(std::string_view utf8);

} // namespace balcor::satemu
