#pragma once

#include <string>
#include <string_view>

namespace balcor::satemu {

/// Parts of a CF-e access key, each already at its fixed width.
struct AccessKeyParts
{
    std::string uf; ///< 2 digits
    std::string yearMonth; ///< AAMM
    std::string issuerCnpj; ///< 14 digits
    std::string serial; ///< nserieSAT, 9 digits
    std::string number; ///< nCFe, 6 digits
    std::string randomCode; ///< cNF, 6 digits
};

/// Check digit of the first 43 digits: modulo 11, weights 2..9 repeating from the right,
/// 11 - remainder, and 0 when that gives 10 or 11.
int accessKeyCheckDigit(std::string_view first43);

/// The 44-digit key (model 59). Throws std::invalid_argument when a part has the wrong width.
std::string composeAccessKey(const AccessKeyParts &parts);

/// True for exactly 44 digits whose last one is the check digit of the others.
bool isValidAccessKey(std::string_view key);

} // namespace balcor::satemu
