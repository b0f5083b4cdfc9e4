#include "services/tax_id.h"

#include <algorithm>

namespace balcor {

namespace {

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

QString cnpjCharacters(const QString &typed)
{
    QString out;
    for (const QChar c : typed) {
        const QChar upper = c.toUpper();
        if (isDigit(upper) || (upper >= u'A' && upper <= u'Z'))
            out += upper;
    }
    return out;
}

bool isValidCnpj(const QString &cnpj)
{
    // Weights 2..9 from the right over the character codes minus 48 (A is 17), as for the
    // access key; the check digits themselves are always digits.
    if (cnpj.size() != 14 || !isDigit(cnpj[12]) || !isDigit(cnpj[13]))
        return false;
    for (qsizetype i = 0; i < 12; ++i)
        if (!isDigit(cnpj[i]) && !(cnpj[i] >= u'A' && cnpj[i] <= u'Z'))
            return false;
    for (int check = 12; check <= 13; ++check) {
        int sum = 0;
        int weight = 2;
        for (int i = check - 1; i >= 0; --i) {
            sum += (cnpj[i].unicode() - 48) * weight;
            weight = weight == 9 ? 2 : weight + 1;
        }
        const int rest = sum % 11;
        const int digit = rest < 2 ? 0 : 11 - rest;
        if (digit != cnpj[check].unicode() - u'0')
            return false;
    }
    return true;
}

bool isAlphanumericCnpj(const QString &cnpj)
{
    return isValidCnpj(cnpj)
            && std::any_of(cnpj.begin(), cnpj.end(), [](QChar c) { return !isDigit(c); });
}

} // namespace balcor
