#include "services/nfce/access_key.h"

#include <stdexcept>

namespace balcor::nfce {

namespace {

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

bool isKeyCharacter(QChar c)
{
    return isDigit(c) || (c >= u'A' && c <= u'Z');
}

QString padded(qint64 value, int width, const char *field)
{
    const QString text = QString::number(value);
    if (value < 0 || text.size() > width)
        throw std::invalid_argument(std::string("access key: ") + field + " does not fit");
    return text.rightJustified(width, u'0');
}

} // namespace

int AccessKey::checkDigit(QStringView first43)
{
    if (first43.size() != 43)
        return -1;
    int sum = 0;
    int weight = 2;
    for (qsizetype i = first43.size() - 1; i >= 0; --i) {
        const QChar c = first43[i];
        if (!isKeyCharacter(c))
            return -1;
        sum += (c.unicode() - 48) * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    const int digit = 11 - sum % 11;
    return digit >= 10 ? 0 : digit;
}

QString AccessKey::compose(const AccessKeyFields &f)
{
    if (f.cnpj.size() != 14 || !std::all_of(f.cnpj.begin(), f.cnpj.end(), isKeyCharacter))
        throw std::invalid_argument("access key: the CNPJ is not 14 digits or letters");
    if (f.month < 1 || f.month > 12)
        throw std::invalid_argument("access key: month out of range");
    QString key = padded(f.cUF, 2, "cUF") + padded(f.year % 100, 2, "year")
            + padded(f.month, 2, "month") + f.cnpj + padded(f.model, 2, "model")
            + padded(f.serie, 3, "serie") + padded(f.nNF, 9, "nNF") + padded(f.tpEmis, 1, "tpEmis")
            + padded(f.cNF, 8, "cNF");
    key += QChar(u'0' + checkDigit(key));
    return key;
}

bool AccessKey::isValid(QStringView key)
{
    if (key.size() != 44 || !isDigit(key[43]))
        return false;
    return checkDigit(key.first(43)) == key[43].unicode() - u'0';
}

} // namespace balcor::nfce
