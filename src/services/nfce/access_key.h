#pragma once

#include <QString>
#include <QStringView>

namespace balcor::nfce {

/// The fields an NF-e/NFC-e access key is made of, in the order the key holds them.
struct AccessKeyFields
{
    int cUF = 35;
    int year = 0; ///< four digits; the key keeps the last two
    int month = 0;
    QString cnpj; ///< 14 characters: digits, or upper-case letters and digits (alphanumeric CNPJ)
    int model = 65;
    int serie = 1; ///< 0..999
    qint64 nNF = 0; ///< 1..999999999
    int tpEmis = 1;
    int cNF = 0; ///< 0..99999999
};

/// The 44-character access key of a note and its check digit.
class AccessKey
{
public:
    AccessKey() = delete;

    /// The key of `fields`, check digit included. Raises std::invalid_argument when a field does
    /// not fit its width.
    static QString compose(const AccessKeyFields &fields);
    /// Modulus 11 over the 43 characters before the check digit, weights 2..9 from the right.
    /// Each character counts as its code minus 48, so the letters of an alphanumeric CNPJ weigh
    /// in as the standard says. Returns -1 when the text is not 43 such characters.
    static int checkDigit(QStringView first43);
    /// Whether `key` is 44 characters of the key's alphabet whose last digit checks.
    static bool isValid(QStringView key);
};

} // namespace balcor::nfce
