#include "services/custom_printer.h"

#include "services/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

namespace balcor {

namespace {

constexpr TextStyle kBoldLeft {Align::Left, true};
constexpr TextStyle kBoldCenter {Align::Center, true};
constexpr TextStyle kBoldRight {Align::Right, true};
constexpr TextStyle kLeft {Align::Left, false};
constexpr TextStyle kCenter {Align::Center, false};
constexpr TextStyle kRight {Align::Right, false};

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

/// Whether the text is a plain decimal number: sign, digits with an optional fraction, an
/// optional exponent. Spellings like "NaN", "inf" or "0x1p3" that a general number parser would
/// take are not amounts.
bool isDecimalNumber(QStringView text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        ++i;
    qsizetype digits = 0;
    while (i < n && isDigit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == QLatin1Char('.')) {
        ++i;
        while (i < n && isDigit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (i < n && (text[i] == QLatin1Char('e') || text[i] == QLatin1Char('E'))) {
        ++i;
        if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
            ++i;
        qsizetype exponentDigits = 0;
        while (i < n && isDigit(text[i])) {
            ++i;
            ++exponentDigits;
        }
        if (exponentDigits == 0)
            return false;
    }
    return i == n;
}

double parseDecimal(const QString &text)
{
    const QString trimmed = text.trimmed();
    bool ok = false;
    double value = 0.0;
    if (isDecimalNumber(trimmed)) {
        // Only ASCII is left after the check above; from_chars reads it correctly rounded, as
        // QString::toDouble does, without its allocations (a receipt reads thousands of these).
        const QByteArray ascii = trimmed.toLatin1();
        const char *first = ascii.constData();
        const char *last = first + ascii.size();
        if (first != last && *first == '+')
            ++first;
        const auto [end, error] = std::from_chars(first, last, value);
        ok = error == std::errc() && end == last;
    }
    if (!ok || !std::isfinite(value))
        throw ReceiptError(ReceiptError::Reason::NotANumber,
                           QStringLiteral("Valor não numérico: \"%1\"").arg(text));
    return value;
}

/// |value| with two decimals, halves away from zero, as "integer.fraction".
QString absoluteWithTwoDecimals(double value)
{
    const double magnitude = std::fabs(value);
    // Beyond 2^52 every double is a whole number, and scaling it by 100 could overflow.
    if (magnitude >= 4503599627370496.0) {
        char digits[400];
        std::snprintf(digits, sizeof digits, "%.0f", magnitude);
        return QString::fromLatin1(digits) + QStringLiteral(".00");
    }
    return toFixedHalfAwayFromZero(magnitude, 2);
}

bool isZeroText(QStringView fixed)
{
    for (QChar c : fixed) {
        if (c != QLatin1Char('0') && c != QLatin1Char('.'))
            return false;
    }
    return true;
}

QString textOf(const std::optional<QString> &field)
{
    return field.value_or(QString());
}

} // namespace

CustomPrinter::CustomPrinter(PaperSize paperSize)
    : m_paperSize(paperSize)
{ }

QString CustomPrinter::money(const QString &decimalText)
{
    const double value = parseDecimal(decimalText);
    const QString fixed = absoluteWithTwoDecimals(value);
    const qsizetype point = fixed.indexOf(QLatin1Char('.'));
    const QString integer = fixed.left(point);
    QString grouped;
    grouped.reserve(integer.size() + integer.size() / 3);
    for (qsizetype i = 0; i < integer.size(); ++i) {
        if (i > 0 && (integer.size() - i) % 3 == 0)
            grouped.append(QLatin1Char('.'));
        grouped.append(integer.at(i));
    }
    // A value that rounds to zero prints without a sign.
    const bool negative = value < 0 && !isZeroText(fixed);
    return (negative ? QStringLiteral("-") : QString()) + QStringLiteral("R$\u00A0") + grouped
            + QLatin1Char(',') + fixed.mid(point + 1);
}

QString CustomPrinter::quantity(const QString &decimalText)
{
    const double value = parseDecimal(decimalText);
    QString fixed = absoluteWithTwoDecimals(value);
    while (fixed.endsWith(QLatin1Char('0')))
        fixed.chop(1);
    if (fixed.endsWith(QLatin1Char('.')))
        fixed.chop(1);
    if (value < 0 && !isZeroText(fixed))
        fixed.prepend(QLatin1Char('-'));
    return fixed;
}

QString CustomPrinter::groupedKey(const QString &key)
{
    QString grouped;
    for (qsizetype i = 0; i < key.size(); i += 4) {
        if (i > 0)
            grouped.append(QLatin1Char(' '));
        grouped.append(key.mid(i, 4));
    }
    return grouped;
}

QString CustomPrinter::qrPayload(const ReceiptDocument &document)
{
    if (document.kind == QLatin1String("CFe") && document.cfeQr) {
        const CfeQrData &qr = *document.cfeQr;
        const QChar bar = QLatin1Char('|');
        return textOf(document.accessKey) + bar + qr.issuedAt + bar + qr.total + bar
                + qr.consumerTaxId + bar + qr.signature;
    }
    return textOf(document.qrPayload);
}

QByteArray CustomPrinter::bufferDanfe(const ReceiptDocument &document) const
{
    return bufferDanfe(document, QDateTime::currentDateTime());
}

QByteArray CustomPrinter::bufferDanfe(const ReceiptDocument &document,
                                      const QDateTime &printedAt) const
{
    EscPosWriter out(m_paperSize);
    const QString zero = QStringLiteral("0.00");

    // Header: who sold.
    out.rawAlign(Align::Center);
    out.text(document.emitterTradeName.value_or(textOf(document.emitterName)), kBoldCenter);
    out.text(textOf(document.emitterCnpj), kCenter);
    out.text(textOf(document.emitterStreet) + QStringLiteral(", ") + textOf(document.emitterNumber),
             kCenter);
    out.rawAlign(Align::Left);
    out.rule();

    out.rawAlign(Align::Center);
    out.text(document.kind == QLatin1String("CFe")
                     ? QStringLiteral("Nota Fiscal Eletronica - SAT ")
                     : QStringLiteral("Nota Fiscal Eletronica - NFC-E "),
             kBoldCenter);
    out.rawAlign(Align::Left);
    out.text(QStringLiteral("CPF/CNPJ do consumidor: ") + textOf(document.consumerCpf), kLeft);
    out.text(QStringLiteral("Nota: ") + textOf(document.documentNumber), kLeft);
    out.text(QStringLiteral("Data: ") + printedAt.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")),
             kCenter);
    out.rule();

    // Items.
    out.row({{4, kBoldLeft, QStringLiteral("DESCRICAO")},
             {1, kBoldCenter, QStringLiteral("QTD")},
             {2, kBoldRight, QStringLiteral("VLUN")},
             {3, kBoldCenter, QStringLiteral("DESC")},
             {2, kBoldRight, QStringLiteral("VLTOT")}});
    for (const ReceiptItem &item : document.items) {
        out.row({{4, kLeft, textOf(item.description)},
                 {1, kCenter, quantity(textOf(item.quantity))},
                 {2, kRight, money(textOf(item.unitValue))},
                 {3, kCenter,
                  item.discount.isEmpty() ? QStringLiteral("R$ 00,00") : money(item.discount)},
                 {2, kRight, money(item.value)}});
    }
    out.rule();

    // Totals.
    out.row({{6, kLeft, QStringLiteral("QTD DE ITENS")},
             {6, kRight, quantity(QString::number(document.items.size()))}});
    out.row({{6, kBoldLeft, QStringLiteral("SUBTOTAL")},
             {6, kBoldRight, money(textOf(document.subtotal))}});
    out.row({{6, kLeft, QStringLiteral("DESCONTO")},
             {6, kRight, money(textOf(document.discount))}});
    // These compare the texts: "0" or "0.0" in a document still prints the row.
    const QString surcharge = document.surcharge.value_or(zero);
    if (surcharge != zero)
        out.row({{6, kLeft, QStringLiteral("ACRESCIMO")}, {6, kRight, money(surcharge)}});
    const QString change = document.change.value_or(zero);
    if (change != zero)
        out.row({{6, kLeft, QStringLiteral("TROCO")}, {6, kRight, money(change)}});
    out.row({{6, kBoldLeft, QStringLiteral("TOTAL")},
             {6, kBoldRight, money(textOf(document.total))}});
    out.rule();

    // Payments.
    if (document.payments) {
        if (document.payments->empty())
            throw ReceiptError(ReceiptError::Reason::NoPayments,
                               QStringLiteral("Bloco de pagamentos sem formas de pagamento"));
        out.row({{6, kBoldLeft, QStringLiteral("FORMAS DE PAGAMENTO")},
                 {6, kBoldRight, QStringLiteral("VALOR PAGO")}});
        for (const ReceiptPayment &payment : *document.payments)
            out.row({{6, kLeft, textOf(payment.name)},
                     {6, kRight, money(textOf(payment.paidValue))}});
        out.rule();
    }

    // Key and QR code, then cut.
    out.rawAlign(Align::Center);
    out.text(QStringLiteral("CHAVE DE ACESSO DA NOTA FISCAL"), kCenter);
    out.text(groupedKey(textOf(document.accessKey)), kBoldCenter);
    out.rawAlign(Align::Center);
    out.qrCode(qrPayload(document));
    out.rawAlign(Align::Left);
    out.cut();
    out.reset();
    return out.bytes();
}

} // namespace balcor
