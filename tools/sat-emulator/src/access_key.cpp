#include "access_key.h"

#include <algorithm>
#include <stdexcept>

namespace balcor::satemu {

namespace {
bool allDigits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
} // namespace

int accessKeyCheckDigit(std::string_view first43)
{
    int sum = 0;
    int weight = 2;
    for (auto it = first43.rbegin(); it != first43.rend(); ++it) {
        sum += (*it - '0') * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    const int digit = 11 - sum % 11;
    return digit >= 10 ? 0 : digit;
}

std::string composeAccessKey(const AccessKeyParts &parts)
{
    const auto check = [](std::string_view value, std::size_t width, const char *name) {
        if (value.size() != width || !allDigits(value))
            throw std::invalid_argument(std::string("access key part ") + name + " must have "
                                        + std::to_string(width) + " digits: " + std::string(value));
    };
    check(parts.uf, 2, "cUF");
    check(parts.yearMonth, 4, "AAMM");
    check(parts.issuerCnpj, 14, "CNPJ");
    check(parts.serial, 9, "nserieSAT");
    check(parts.number, 6, "nCFe");
    check(parts.randomCode, 6, "cNF");
    std::string key = parts.uf + parts.yearMonth + parts.issuerCnpj + "59" + parts.serial
            + parts.number + parts.randomCode;
    key += static_cast<char>('0' + accessKeyCheckDigit(key));
    return key;
}

bool isValidAccessKey(std::string_view key)
{
    return key.size() == 44 && allDigits(key)
            && accessKeyCheckDigit(key.substr(0, 43)) == key[43] - '0';
}

} // namespace balcor::satemu
