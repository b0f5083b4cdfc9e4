#pragma once

#include <QString>

namespace balcor {

/// A CNPJ as documents write it: its digits and (since July 2026) letters, upper case, without
/// the punctuation people type ("12.abc.345/01de-35" is "12ABC34501DE35").
QString cnpjCharacters(const QString &typed);

/// Whether `cnpj` (14 characters as cnpjCharacters gives them) is a CNPJ: twelve digits or
/// upper-case letters and two check digits, each character counting as its code minus 48.
bool isValidCnpj(const QString &cnpj);

/// Whether a valid CNPJ has letters, which only the documents of the new layout carry.
bool isAlphanumericCnpj(const QString &cnpj);

} // namespace balcor
