#include "services/custom_printer.h"

#include "services/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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
    const QStringView trimmed = QStringView(text).trimmed();
    bool ok = false;
    double value = 0.0;
    if (isDecimalNumber(trimmed)) {
        // Only ASCII is left after the check above; from_chars reads it correctly rounded, as
        // QString::toDouble does, without its allocations (a receipt reads thousands of these).
        char stack[64];
        std::string heap;
        char *first = stack;
        if (trimmed.size() > qsizetype(sizeof stack)) {
            heap.resize(std::size_t(trimmed.size()));
            first = heap.data();
        }
        char *last = first;
        for (const QChar c : trimmed)
            *last++ = char(c.unicode());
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

/// |value| with two decimals, halves away from zero, as "integer.fraction" into `text`
/// (kFixedTextCapacity bytes); returns its length.
std::size_t absoluteWithTwoDecimals(double value, char *text)
{
    const double magnitude = std::fabs(value);
    // Beyond 2^52 every double is a whole number, and scaling it by 100 could overflow.
    if (magnitude >= 4503599627370496.0) {
        const int length = std::snprintf(text, kFixedTextCapacity - 3, "%.0f", magnitude);
        std::memcpy(text + length, ".00", 3);
        return std::size_t(length) + 3;
    }
    return writeFixedHalfAwayFromZero(magnitude, 2, text);
}

bool isZeroText(std::string_view fixed)
{
    for (const char c : fixed) {
        if (c != '0' && c != '.')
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
    char fixed[kFixedTextCapacity];
    const std::string_view text(fixed, absoluteWithTwoDecimals(value, fixed));
    const std::size_t point = text.size() - 3;
    // Sign, "R$", a no-break space, the grouped integer part, a comma and the two decimals.
    char out[kFixedTextCapacity + kFixedTextCapacity / 3 + 8];
    char *o = out;
    // A value that rounds to zero prints without a sign.
    if (value < 0 && !isZeroText(text))
        *o++ = '-';
    *o++ = 'R';
    *o++ = '$';
    *o++ = '\xA0';
    for (std::size_t i = 0; i < point; ++i) {
        if (i > 0 && (point - i) % 3 == 0)
            *o++ = '.';
        *o++ = text[i];
    }
    *o++ = ',';
    *o++ = text[point + 1];
    *o++ = text[point + 2];
    return QString::fromLatin1(out, o - out);
}

QString CustomPrinter::quantity(const QString &decimalText)
{
    const double value = parseDecimal(decimalText);
    char fixed[kFixedTextCapacity + 1];
    char *digits = fixed + 1; // room for the sign in front
    std::size_t length = absoluteWithTwoDecimals(value, digits);
    while (length > 0 && digits[length - 1] == '0')
        --length;
    if (length > 0 && digits[length - 1] == '.')
        --length;
    if (value < 0 && !isZeroText(std::string_view(digits, length))) {
        --digits;
        *digits = '-';
        ++length;
    }
    return QString::fromLatin1(digits, qsizetype(length));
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

void CustomPrinter::cancelledBlock(EscPosWriter &out, const QString &cancelledAt, bool closingRule)
{
    out.rule();
    out.largeText(QStringLiteral("CANCELADO"), kBoldCenter);
    out.text(cancelledAt.isEmpty() ? QStringLiteral("Documento cancelado")
                                   : QStringLiteral("Documento cancelado em ") + cancelledAt,
             kBoldCenter);
    if (closingRule)
        out.rule();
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
    // About 90 bytes per item row, a kilobyte and a half for the rest.
    out.reserve(1536 + 96 * qsizetype(document.items.size()));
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
    if (document.cancelled)
        cancelledBlock(out, document.cancelledAt);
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
    // One row of cells reused for every item: only the texts change.
    std::vector<RowCell> itemRow {
            {4, kLeft, {}}, {1, kCenter, {}}, {2, kRight, {}}, {3, kCenter, {}}, {2, kRight, {}}};
    for (const ReceiptItem &item : document.items) {
        itemRow[0].text = textOf(item.description);
        itemRow[1].text = quantity(textOf(item.quantity));
        itemRow[2].text = money(textOf(item.unitValue));
        itemRow[3].text
                = item.discount.isEmpty() ? QStringLiteral("R$ 00,00") : money(item.discount);
        itemRow[4].text = money(item.value);
        out.row(itemRow);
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
    if (document.cancelled)
        cancelledBlock(out, document.cancelledAt);
    out.cut();
    out.reset();
    return out.bytes();
}

} // namespace balcor
