#include "services/receipt_reader.h"

#include "models/date_time.h"

#include <pugixml.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace balcor {

namespace {

bool isBlank(QChar c)
{
    // A byte-order mark counts as blank too: documents copied between Windows tools often carry
    // one in front of the declaration.
    return c.isSpace() || c == QChar(0xFEFF);
}

/// The text trimmed and without the white space between a tag's end and the next tag, so that
/// an indented document reads exactly like the one-line form devices return.
QByteArray compactUtf8(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;

    QString out;
    out.reserve(end - begin);
    qsizetype i = begin;
    while (i < end) {
        const QChar c = text.at(i);
        out.append(c);
        ++i;
        if (c != QLatin1Char('>'))
            continue;
        qsizetype j = i;
        while (j < end && isBlank(text.at(j)))
            ++j;
        if (j > i && j < end && text.at(j) == QLatin1Char('<'))
            i = j;
    }
    return out.toUtf8();
}

bool named(pugi::xml_node node, const char *name)
{
    return std::strcmp(node.name(), name) == 0;
}

/// An element's value: its own text and CDATA, without that of nested elements.
QString valueOf(pugi::xml_node element)
{
    std::string text;
    for (pugi::xml_node child : element.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
    }
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::optional<QString> field(pugi::xml_node element)
{
    if (!element)
        return std::nullopt;
    return valueOf(element);
}

/// Element at a path of child names below `base`; a null node when any step is missing.
pugi::xml_node at(pugi::xml_node base, std::initializer_list<const char *> path)
{
    for (const char *name : path)
        base = base.child(name);
    return base;
}

std::optional<QString> field(pugi::xml_node base, std::initializer_list<const char *> path)
{
    return field(at(base, path));
}

/// The rules under which a document is not one we print from, whatever its kind.
bool hasReadableDates(pugi::xml_node ide)
{
    const pugi::xml_node dEmi = ide.child("dEmi");
    if (dEmi) {
        const pugi::xml_node hEmi = ide.child("hEmi");
        return hEmi && valueOf(dEmi).size() >= 8 && valueOf(hEmi).size() >= 6;
    }
    const pugi::xml_node dhEmi = ide.child("dhEmi");
    if (dhEmi) {
        try {
            (void)DateTime::parseIso8601(valueOf(dhEmi).toStdString());
        } catch (const std::exception &) {
            return false;
        }
    }
    return true;
}

ReceiptItem readItem(pugi::xml_node det)
{
    const pugi::xml_node prod = det.child("prod");
    ReceiptItem item;
    item.description = field(prod, {"xProd"});
    item.quantity = field(prod, {"qCom"});
    item.unitValue = field(prod, {"vUnCom"});
    item.discount = field(prod, {"vDesc"}).value_or(QString());
    item.value = field(prod, {"vItem"}).value_or(item.unitValue.value_or(QString()));
    return item;
}

ReceiptPayment readPayment(pugi::xml_node entry)
{
    const pugi::xml_node cMP = entry.child("cMP");
    const std::optional<QString> code = field(cMP ? cMP : entry.child("tPag"));
    const pugi::xml_node vMP = entry.child("vMP");
    ReceiptPayment payment;
    if (code)
        payment.name = ReceiptReader::paymentName(*code);
    payment.paidValue = field(vMP ? vMP : entry.child("vPag"));
    return payment;
}

/// pgto of a CF-e, or pag of an NFC-e: the entries, and the change given back.
void readPayments(pugi::xml_node info, ReceiptDocument &document)
{
    pugi::xml_node block = info.child("pgto");
    if (!block)
        block = info.child("pag");
    if (!block)
        return;

    std::vector<ReceiptPayment> payments;
    const char *entryName = block.child("MP") ? "MP" : "detPag";
    for (pugi::xml_node entry : block.children(entryName))
        payments.push_back(readPayment(entry));
    // NFC-e layout 3.10 has no detPag: each pag element is one payment, holding tPag and vPag
    // itself. Without this such a receipt would have a payments block with nothing in it.
    const bool entryItself = block.child("tPag") || block.child("vPag") || block.child("cMP")
            || block.child("vMP");
    if (payments.empty() && entryItself) {
        for (pugi::xml_node entry : info.children(block.name()))
            payments.push_back(readPayment(entry));
    }
    document.payments = std::move(payments);
    document.change = field(block, {"vTroco"});
}

// A plain decimal text ("12.50", "0.125") in cents, rounded half away from zero; nothing for
// anything else. Documents write amounts this way, and a receipt of hundreds of items adds them
// up without going through a general number parser.
std::optional<qint64> plainCents(QStringView text)
{
    qsizetype i = 0;
    const bool negative = !text.isEmpty() && text.front() == u'-';
    if (negative)
        ++i;
    qint64 cents = 0;
    int digits = 0;
    for (; i < text.size() && text[i].isDigit() && text[i].unicode() < 128; ++i, ++digits) {
        if (digits > 15)
            return std::nullopt;
        cents = cents * 10 + (text[i].unicode() - u'0');
    }
    if (digits == 0)
        return std::nullopt;
    cents *= 100;
    int decimals = 0;
    if (i < text.size() && text[i] == u'.') {
        for (++i; i < text.size() && text[i].isDigit() && text[i].unicode() < 128; ++i) {
            const int digit = text[i].unicode() - u'0';
            if (decimals == 0)
                cents += 10 * digit;
            else if (decimals == 1)
                cents += digit;
            else if (decimals == 2 && digit >= 5)
                cents += 1; // half away from zero, on the magnitude
            ++decimals;
        }
    }
    if (i != text.size())
        return std::nullopt;
    return negative ? -cents : cents;
}

// Amounts of a CF-e added up in cents, as its decimal text: "0.00" when all are zero or absent.
// A value that is not a decimal number is handed on as it is, so that the layout reports it.
QString sumOfAmounts(const std::vector<std::optional<QString>> &values)
{
    qint64 cents = 0;
    for (const std::optional<QString> &value : values) {
        if (!value || value->isEmpty())
            continue;
        if (const std::optional<qint64> plain = plainCents(*value)) {
            cents += *plain;
            continue;
        }
        bool ok = false;
        const double amount = value->toDouble(&ok);
        if (!ok || !std::isfinite(amount))
            return *value;
        cents += std::llround(amount * 100);
    }
    if (cents == 0)
        return QStringLiteral("0.00");
    const qint64 magnitude = cents < 0 ? -cents : cents;
    return (cents < 0 ? QStringLiteral("-") : QString()) + QString::number(magnitude / 100)
            + QLatin1Char('.') + QStringLiteral("%1").arg(magnitude % 100, 2, 10, QLatin1Char('0'));
}

void readTotals(pugi::xml_node info, ReceiptDocument &document)
{
    const pugi::xml_node total = info.child("total");
    const pugi::xml_node icmsTot = total.child("ICMSTot");
    const QString zero = QStringLiteral("0.00");
    document.subtotal = field(icmsTot, {"vProd"});
    // The total element itself says which layout it follows, whatever the root was.
    if (const pugi::xml_node vCFe = total.child("vCFe")) {
        // SUBTOTAL is the gross vProd and TOTAL the net vCFe: DESCONTO is everything between
        // them, the items' own discounts as well as the one on the subtotal, and so is
        // ACRESCIMO, so that SUBTOTAL - DESCONTO + ACRESCIMO = TOTAL.
        std::vector<std::optional<QString>> discounts {
                field(total, {"DescAcrEntr", "vDescSubtot"})};
        std::vector<std::optional<QString>> surcharges {
                field(total, {"DescAcrEntr", "vAcresSubtot"})};
        for (pugi::xml_node det : info.children("det")) {
            discounts.push_back(field(det, {"prod", "vDesc"}));
            surcharges.push_back(field(det, {"prod", "vOutro"}));
        }
        document.discount = sumOfAmounts(discounts);
        document.surcharge = sumOfAmounts(surcharges);
        document.total = valueOf(vCFe);
    } else {
        document.discount = field(icmsTot, {"vDesc"}).value_or(zero);
        document.surcharge = field(icmsTot, {"vOutro"});
        document.total = field(icmsTot, {"vNF"}).value_or(zero);
    }
}

/// The fields both kinds share, read from the information element (infCFe or infNFe).
bool readInformation(pugi::xml_node info, ReceiptDocument &document)
{
    const pugi::xml_attribute id = info.attribute("Id");
    if (!id)
        return false;
    if (!info.child("det"))
        return false;
    const pugi::xml_node total = info.child("total");
    if (total && !total.child("ICMSTot"))
        return false;
    const pugi::xml_node ide = info.child("ide");
    if (!hasReadableDates(ide))
        return false;

    const pugi::xml_node emit = info.child("emit");
    document.emitterTradeName = field(emit, {"xFant"});
    document.emitterName = field(emit, {"xNome"});
    document.emitterCnpj = field(emit, {"CNPJ"});
    document.emitterStreet = field(emit, {"enderEmit", "xLgr"});
    document.emitterNumber = field(emit, {"enderEmit", "nro"});
    // A company buys with its CNPJ, in the element of its own.
    document.consumerCpf = field(info, {"dest", "CPF"});
    if (!document.consumerCpf || document.consumerCpf->isEmpty()) {
        if (std::optional<QString> cnpj = field(info, {"dest", "CNPJ"}))
            document.consumerCpf = std::move(cnpj);
    }
    const pugi::xml_node nCFe = ide.child("nCFe");
    document.documentNumber = field(nCFe ? nCFe : ide.child("nNF"));

    for (pugi::xml_node det : info.children("det"))
        document.items.push_back(readItem(det));
    readTotals(info, document);
    readPayments(info, document);

    QString key = QString::fromUtf8(id.value());
    key.remove(QStringLiteral("CFe"));
    key.remove(QStringLiteral("NFe"));
    document.accessKey = key;
    return true;
}

std::optional<ReceiptDocument> readCfe(pugi::xml_node root)
{
    const pugi::xml_node info = root.child("infCFe");
    if (!info)
        return std::nullopt;
    const pugi::xml_node ide = info.child("ide");
    const pugi::xml_node signature = ide.child("assinaturaQRCODE");
    if (!signature || valueOf(signature).size() < 100)
        return std::nullopt;

    ReceiptDocument document;
    document.kind = QStringLiteral("CFe");
    if (!readInformation(info, document))
        return std::nullopt;

    // The consumer app verifies the device's signature over exactly these values, so the QR
    // code is built from them rather than from any part of the signature alone.
    CfeQrData qr;
    qr.issuedAt = valueOf(ide.child("dEmi")) + valueOf(ide.child("hEmi"));
    qr.total = valueOf(at(info, {"total", "vCFe"}));
    qr.consumerTaxId = valueOf(at(info, {"dest", "CPF"}));
    if (qr.consumerTaxId.isEmpty())
        qr.consumerTaxId = valueOf(at(info, {"dest", "CNPJ"}));
    qr.signature = valueOf(signature);
    document.cfeQr = std::move(qr);
    return document;
}

std::optional<ReceiptDocument> readNfce(pugi::xml_node container)
{
    ReceiptDocument document;
    document.kind = QStringLiteral("NFe");
    document.qrPayload = field(container, {"infNFeSupl", "qrCode"});
    const pugi::xml_node info = container.child("infNFe");
    // Without its information element the document still reads, with nothing to print; its
    // layout then fails and the user hears about it from the printing step.
    if (!info)
        return document;
    if (!readInformation(info, document))
        return std::nullopt;
    return document;
}

std::optional<ReceiptDocument> readCompact(const QByteArray &xml)
{
    pugi::xml_document dom;
    const pugi::xml_parse_result parsed
            = dom.load_buffer(xml.constData(), static_cast<std::size_t>(xml.size()),
                              pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
        return std::nullopt;

    const pugi::xml_node root = dom.document_element();
    if (named(root, "CFe"))
        return readCfe(root);
    if (named(root, "nfeProc")) {
        const pugi::xml_node nfe = root.child("NFe");
        return readNfce(nfe ? nfe : root);
    }
    if (named(root, "NFe"))
        return readNfce(root);
    return std::nullopt;
}

} // namespace

std::optional<ReceiptDocument> ReceiptReader::parseXml(const QString &xmlText) noexcept
{
    try {
        return readCompact(compactUtf8(xmlText));
    } catch (...) {
        // Out of memory or anything else unexpected: the caller only needs to know that there
        // is nothing to print.
        return std::nullopt;
    }
}

std::optional<ReceiptDocument> ReceiptReader::parseXmlUtf8(QByteArrayView xmlUtf8) noexcept
{
    try {
        return parseXml(QString::fromUtf8(xmlUtf8));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QString> ReceiptReader::paymentName(const QString &code)
{
    static const std::pair<const char16_t *, const char16_t *> kNames[] = {
            {u"01", u"Dinheiro"},
            {u"02", u"Cheque"},
            {u"03", u"Cartao de Credito"},
            {u"04", u"Cartao de Debito"},
            {u"05", u"Credito Loja"},
            {u"10", u"Vale Alimentacao"},
            {u"11", u"Vale Refeicao"},
            {u"12", u"Vale Presente"},
            {u"13", u"Vale Combustivel"},
            {u"14", u"Duplicata Mercantil"},
            {u"15", u"Boleto Bancario"},
            {u"16", u"Depósito Bancário"},
            {u"17", u"PIX"},
            {u"18", u"Transferência bancária, Carteira Digital"},
            {u"19", u"Cashback, Cartão Fidelidade"},
            {u"90", u"Sem Pagamento"},
            {u"99", u"Outros"},
    };
    for (const auto &[key, name] : kNames) {
        if (code == QStringView(key))
            return QString::fromUtf16(name);
    }
    return std::nullopt;
}

} // namespace balcor
