#include "services/nfce/note_builder.h"

#include "build_config.h"
#include "services/nfce/access_key.h"
#include "services/nfce/ibs_cbs.h"
#include "services/number_format.h"
#include "services/tax_id.h"
#include "services/xml_parser_service.h"

#include <QStringList>

namespace balcor::nfce {

using namespace Qt::StringLiterals;
using xml::element;
using xml::leaf;
using xml::list;

const QString NoteBuilder::kHomologationText
        = u"NOTA FISCAL EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL"_s;
const QString NoteBuilder::kHomologationConsumerName
        = u"NF-E EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL"_s;

namespace {

__extension__ typedef __int128 Int128;

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

bool allDigits(QStringView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isDigit);
}

QString digitsOf(const QString &text)
{
    QString out;
    for (const QChar c : text)
        if (isDigit(c))
            out += c;
    return out;
}

/// A decimal amount as a whole number of 10^-decimals units, rounded as the CF-e rounds
/// (toFixedHalfAwayFromZero). Nothing for NaN, infinities and values too large to add up.
std::optional<qint64> unitsOf(double value, int decimals)
{
    char text[kFixedTextCapacity];
    const std::size_t length = writeFixedHalfAwayFromZero(value, decimals, text);
    if (length > 19)
        return std::nullopt;
    qint64 units = 0;
    bool negative = false;
    bool any = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '-')
            negative = true;
        else if (c >= '0' && c <= '9') {
            units = units * 10 + (c - '0');
            any = true;
        } else if (c != '.')
            return std::nullopt;
    }
    if (!any)
        return std::nullopt;
    return negative ? -units : units;
}

QString formatUnits(qint64 units, int decimals)
{
    QString digits = QString::number(units < 0 ? -units : units).rightJustified(decimals + 1, u'0');
    if (decimals > 0)
        digits.insert(digits.size() - decimals, u'.');
    return units < 0 ? u'-' + digits : digits;
}

// The largest amount of the schema's TDec_1302 (13 integer digits, 2 decimals), in hundredths.
constexpr qint64 kMaxCents = 999999999999999;

QString money(qint64 cents)
{
    return formatUnits(cents, 2);
}

struct Address
{
    QString street, number, district, cityCode, city, zip;
};

Address addressOf(const Settings &settings)
{
    const QStringList parts = settings.nfceAddress.split(u'|');
    if (settings.nfceAddress.isEmpty() || parts.size() != 6)
        throw NoteError(u"nfce-endereco"_s,
                        u"o endereço do emitente não está configurado (logradouro|número|bairro|"
                        "código IBGE do município|município|CEP)"_s);
    Address a {NoteBuilder::plainText(parts[0], 60), NoteBuilder::plainText(parts[1], 60),
               NoteBuilder::plainText(parts[2], 60), parts[3].trimmed(),
               NoteBuilder::plainText(parts[4], 60), digitsOf(parts[5])};
    if (a.street.size() < 2 || a.number.isEmpty() || a.district.size() < 2 || a.city.size() < 2)
        throw NoteError(u"nfce-endereco"_s, u"logradouro, número, bairro ou município vazio"_s);
    if (a.cityCode.size() != 7 || !allDigits(a.cityCode) || !a.cityCode.startsWith(u"35"_s))
        throw NoteError(u"nfce-endereco"_s,
                        u"o código IBGE do município deve ter 7 dígitos e ser de SP: "_s
                                + a.cityCode);
    if (a.zip.size() != 8)
        throw NoteError(u"nfce-endereco"_s, u"o CEP deve ter 8 dígitos"_s);
    return a;
}

bool validCpf(const QString &cpf)
{
    if (cpf.size() != 11 || cpf.count(cpf[0]) == 11)
        return false;
    for (int check = 9; check <= 10; ++check) {
        int sum = 0;
        for (int i = 0; i < check; ++i)
            sum += (cpf[i].unicode() - u'0') * (check + 1 - i);
        const int digit = sum * 10 % 11 % 10;
        if (digit != cpf[check].unicode() - u'0')
            return false;
    }
    return true;
}

QString isoWithOffset(const QDateTime &at)
{
    const int offset = at.offsetFromUtc();
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    return at.toOffsetFromUtc(offset).toString(u"yyyy-MM-ddTHH:mm:ss"_s)
            + (offset < 0 ? u'-' : u'+') + QString::number(minutes / 60).rightJustified(2, u'0')
            + u':' + QString::number(minutes % 60).rightJustified(2, u'0');
}

bool isKnownPaymentCode(const QString &code)
{
    static const QStringList codes {u"01"_s, u"02"_s, u"03"_s, u"04"_s, u"05"_s, u"10"_s, u"11"_s,
                                    u"12"_s, u"13"_s, u"15"_s, u"16"_s, u"17"_s, u"18"_s, u"19"_s,
                                    u"20"_s, u"21"_s, u"22"_s, u"90"_s, u"91"_s, u"99"_s};
    return codes.contains(code);
}

XmlNode icmsOf(const Product &product, const QString &what)
{
    const QString csosn = product.csosnId.value_or(QString()).trimmed();
    if (!product.originId || *product.originId < 0 || *product.originId > 8)
        throw NoteError(u"origin_id"_s, what + u" não tem origem da mercadoria (0 a 8)"_s);
    const qint64 orig = *product.originId;
    if (csosn == u"102" || csosn == u"103" || csosn == u"300" || csosn == u"400")
        return element(u"ICMSSN102"_s, list(leaf(u"orig"_s, orig), leaf(u"CSOSN"_s, csosn)));
    if (csosn == u"500")
        return element(u"ICMSSN500"_s, list(leaf(u"orig"_s, orig), leaf(u"CSOSN"_s, csosn)));
    if (csosn == u"900")
        return element(u"ICMSSN900"_s, list(leaf(u"orig"_s, orig), leaf(u"CSOSN"_s, csosn)));
    throw NoteError(u"csosn_id"_s,
                    what + u" tem CSOSN que a NFC-e do Simples Nacional não aceita aqui: \""_s
                            + csosn + u"\" (102, 103, 300, 400, 500 ou 900)"_s);
}

/// PIS or COFINS of a Simples Nacional item: no rate of its own, only the situation code.
XmlNode contributionOf(const std::optional<QString> &cstField, const QString &tax,
                       const QString &field, const QString &what)
{
    const QString cst = cstField.value_or(QString()).trimmed();
    const int code = allDigits(cst) && cst.size() == 2 ? cst.toInt() : -1;
    if (code >= 4 && code <= 9)
        return element(tax, list(element(tax + u"NT"_s, list(leaf(u"CST"_s, cst)))));
    if (code == 49 || code == 99)
        return element(tax,
                       list(element(tax + u"Outr"_s,
                                    list(leaf(u"CST"_s, cst), leaf(u"vBC"_s, u"0.00"_s),
                                         leaf(u"p"_s + tax, u"0.0000"_s),
                                         leaf(u"v"_s + tax, u"0.00"_s)))));
    throw NoteError(field,
                    what + u" tem CST de "_s + tax + u" que a NFC-e não aceita aqui: \""_s + cst
                            + u"\" (04 a 09, 49 ou 99)"_s);
}

} // namespace

QString NoteBuilder::plainText(const QString &text, qsizetype maxLength)
{
    const QString normal = text.normalized(QString::NormalizationForm_C);
    QString out;
    out.reserve(normal.size());
    bool blank = true; // drops leading blanks and collapses runs
    auto put = [&](QChar c) {
        if (c == u' ') {
            if (!blank)
                out += c;
            blank = true;
        } else {
            out += c;
            blank = false;
        }
    };
    for (const QChar c : normal) {
        const char16_t u = c.unicode();
        switch (u) {
        case 0x2010:
        case 0x2011:
        case 0x2012:
        case 0x2013:
        case 0x2014:
        case 0x2212:
            put(u'-');
            continue;
        case 0x2018:
        case 0x2019:
        case 0x201A:
        case 0x2032:
            put(u'\'');
            continue;
        case 0x201C:
        case 0x201D:
        case 0x201E:
        case 0x2033:
            put(u'"');
            continue;
        case 0x2026:
            put(u'.'), put(u'.'), put(u'.');
            continue;
        default:
            break;
        }
        if (u < 0x20 || (u >= 0x7F && u <= 0xA0) || c.isSpace())
            put(u' ');
        else if (u <= 0xFF)
            put(c);
        // Anything else has no place in the note's character set and is dropped.
    }
    while (out.endsWith(u' '))
        out.chop(1);
    if (out.size() > maxLength) {
        out.truncate(maxLength);
        while (out.endsWith(u' '))
            out.chop(1);
    }
    return out;
}

BuiltNote NoteBuilder::build(Sale &sale, const Unit &unit, const ProductList &catalogue,
                             const Settings &settings, const NoteRequest &request)
{
    BuiltNote note;
    note.tpAmb = unit.envId == 1 ? 1 : 2;
    note.tpEmis = request.contingency ? 9 : 1;
    const bool homologation = note.tpAmb == 2;

    // Emitter.
    if (unit.stateName && unit.stateName->trimmed().toUpper() != u"SP")
        throw NoteError(u"state_name"_s,
                        u"a NFC-e deste programa é a de SP; a unidade é de "_s + *unit.stateName);
    const QString cnpj = cnpjCharacters(unit.federalTaxId.value_or(QString()));
    if (!isValidCnpj(cnpj))
        throw NoteError(u"federal_tax_id"_s, u"a unidade não tem um CNPJ válido"_s);
    const QString ie = digitsOf(unit.stateTaxId.value_or(QString()));
    if (ie.size() < 2 || ie.size() > 14)
        throw NoteError(u"state_tax_id"_s, u"a unidade não tem inscrição estadual"_s);
    const QString emitterName = plainText(unit.name.value_or(QString()), 60);
    if (emitterName.size() < 2)
        throw NoteError(u"name"_s, u"a unidade não tem nome"_s);
    const Address address = addressOf(settings);
    const IbsCbsTerms terms = ibsCbsTermsOf(unit, settings);
    if (const QString refusal = regimeRefusal(unit, settings); !refusal.isEmpty())
        throw NoteError(u"crt"_s, refusal);

    // Numbering and time.
    if (request.serie < 0 || request.serie > 999)
        throw NoteError(u"nfce-serie"_s, u"série fora de 0 a 999"_s);
    if (request.number < 1 || request.number > 999999999)
        throw NoteError(u"nNF"_s, u"número fora de 1 a 999999999"_s);
    if (request.cNF < 0 || request.cNF > 99999999 || request.cNF == request.number)
        throw NoteError(u"cNF"_s, u"código numérico fora de 8 dígitos ou igual ao número"_s);
    if (!request.issuedAt.isValid())
        throw NoteError(u"dhEmi"_s, u"data e hora de emissão inválidas"_s);
    const QDateTime local = request.issuedAt.toOffsetFromUtc(request.issuedAt.offsetFromUtc());
    note.day = local.date().day();
    // From the day on, a Simples Nacional shop's notes carry IBS and CBS; a MEI's never do.
    const bool ibsCbs = terms.crt == 1 && terms.groupsOn(local.date());
    const bool simplesRates = ibsCbs && terms.hasRates();
    qint64 totalIbs = 0;
    qint64 totalCbs = 0;
    const QString pIbs = simplesRates ? simplesRateText(*terms.pIbs) : QString();
    const QString pCbs = simplesRates ? simplesRateText(*terms.pCbs) : QString();
    note.accessKey = AccessKey::compose({35, local.date().year(), local.date().month(), cnpj, 65,
                                         request.serie, request.number, note.tpEmis, request.cNF});
    QString justification;
    if (request.contingency) {
        justification = plainText(request.contingency->justification, 256);
        if (justification.size() < 15)
            throw NoteError(u"xJust"_s,
                            u"a justificativa da contingência precisa de 15 a 256 caracteres"_s);
        if (!request.contingency->since.isValid())
            throw NoteError(u"dhCont"_s, u"início da contingência inválido"_s);
    }

    // Consumer.
    XmlNode dest;
    const QString taxId = cnpjCharacters(sale.customerFederalTaxId.value_or(QString()));
    if (!taxId.isEmpty()) {
        const bool isCpf = taxId.size() == 11 && allDigits(taxId);
        if (isCpf ? !validCpf(taxId) : !isValidCnpj(taxId))
            throw NoteError(u"customer_federal_tax_id"_s,
                            u"CPF ou CNPJ do consumidor inválido: "_s + *sale.customerFederalTaxId);
        note.consumerKind = isCpf ? 2 : 1;
        note.consumerId = taxId;
        QString name = homologation ? kHomologationConsumerName
                                    : plainText(sale.customerName.value_or(QString()), 60);
        XmlList fields = list(leaf(isCpf ? u"CPF"_s : u"CNPJ"_s, taxId));
        if (name.size() >= 2)
            fields.push_back(leaf(u"xNome"_s, std::move(name)));
        fields.push_back(leaf(u"indIEDest"_s, u"9"_s));
        dest = element(u"dest"_s, std::move(fields));
    }

    // Items: only product lines, numbered among themselves, as in the CF-e.
    XmlList dets;
    qint64 totalProducts = 0;
    qint64 totalDiscount = 0;
    int lineNumber = 0;
    for (SaleItem &line : sale.saleItems) {
        ++lineNumber;
        if (!line.itemType || *line.itemType != u"Product")
            continue;
        const QString what = u"a linha "_s + QString::number(lineNumber) + u" (item "_s
                + (line.itemId ? QString::number(*line.itemId) : u"sem id"_s) + u')';
        ProductPtr match;
        for (const ProductPtr &product : catalogue)
            if (product && product->id == line.itemId) {
                match = product;
                break;
            }
        if (!match || !line.itemId)
            throw NoteError(u"item_id"_s,
                            what + u" não corresponde a nenhum produto do catálogo"_s);
        line.product = match;
        const Product &product = *match;
        const QString ncm = product.ncm.value_or(QString()).trimmed();
        if (!(ncm.size() == 8 || ncm == u"00") || !allDigits(ncm))
            throw NoteError(u"ncm_id"_s, what + u" não tem NCM de 8 dígitos"_s);
        const QString cfop = product.cfop.value_or(QString()).trimmed();
        if (cfop.size() != 4 || !allDigits(cfop) || !cfop.startsWith(u'5'))
            throw NoteError(u"cfop"_s, what + u" não tem CFOP de saída interna (5xxx)"_s);
        const QString measure = plainText(product.measurementId.value_or(QString()), 6);
        if (measure.isEmpty())
            throw NoteError(u"unit_id"_s, what + u" não tem unidade comercial"_s);
        QString description = dets.empty() && homologation
                ? kHomologationText
                : plainText(line.itemName.value_or(QString()), 120);
        if (description.isEmpty())
            throw NoteError(u"item_name"_s, what + u" não tem descrição"_s);

        const std::optional<qint64> qty = unitsOf(line.qty, 4);
        const std::optional<qint64> price = unitsOf(line.price, 4);
        const std::optional<qint64> discount = unitsOf(line.discount, 2);
        if (!qty || *qty <= 0 || *qty > 99999999999999)
            throw NoteError(u"qty"_s, what + u" tem quantidade que não é positiva"_s);
        if (!price || *price < 0 || *price > 99999999999999)
            throw NoteError(u"price"_s, what + u" tem preço negativo ou inválido"_s);
        // vProd = qCom × vUnCom as written, to the cent, halves away from zero.
        const Int128 exact = Int128(*qty) * *price; // 10^-8 units
        // vProd has 13 integer digits (TDec_1302): past that the item cannot be written, and a
        // value past 2^63 hundredths would wrap.
        const Int128 cents = (exact + 500000) / 1000000;
        if (cents > kMaxCents || totalProducts > kMaxCents - qint64(cents))
            throw NoteError(
                    u"qty"_s,
                    what + u" tem valor (quantidade × preço) acima de 13 dígitos inteiros"_s);
        const qint64 value = qint64(cents);
        if (!discount || *discount < 0 || *discount > value)
            throw NoteError(u"discount"_s,
                            what + u" tem desconto negativo ou maior que o valor do item"_s);
        totalProducts += value;
        totalDiscount += *discount;

        const QString qCom = formatUnits(*qty, 4);
        const QString vUnCom = formatUnits(*price, 4);
        XmlList prod = list(leaf(u"cProd"_s, *line.itemId), leaf(u"cEAN"_s, u"SEM GTIN"_s),
                            leaf(u"xProd"_s, std::move(description)), leaf(u"NCM"_s, ncm),
                            leaf(u"CFOP"_s, cfop), leaf(u"uCom"_s, measure), leaf(u"qCom"_s, qCom),
                            leaf(u"vUnCom"_s, vUnCom), leaf(u"vProd"_s, money(value)),
                            leaf(u"cEANTrib"_s, u"SEM GTIN"_s), leaf(u"uTrib"_s, measure),
                            leaf(u"qTrib"_s, qCom), leaf(u"vUnTrib"_s, vUnCom));
        if (*discount > 0)
            prod.push_back(leaf(u"vDesc"_s, money(*discount)));
        prod.push_back(leaf(u"indTot"_s, u"1"_s));
        XmlList taxes = list(element(u"ICMS"_s, list(icmsOf(product, what))),
                             contributionOf(product.pisId, u"PIS"_s, u"pis_id"_s, what),
                             contributionOf(product.cofinsId, u"COFINS"_s, u"cofins_id"_s, what));
        if (ibsCbs) {
            const ItemIbsCbs codes = itemIbsCbsOf(product, terms, what);
            prod.push_back(leaf(u"cAtivSN"_s, codes.cAtivSn));
            XmlList group
                    = list(leaf(u"CST"_s, codes.cst), leaf(u"cClassTrib"_s, codes.cClassTrib));
            if (simplesRates) {
                // The item's gross revenue: what it sold for after its discount.
                const qint64 base = value - *discount;
                const qint64 ibs = simplesValueCents(base, *terms.pIbs);
                const qint64 cbs = simplesValueCents(base, *terms.pCbs);
                totalIbs += ibs;
                totalCbs += cbs;
                group.push_back(element(
                        u"gTribSN"_s,
                        list(element(u"gIBSSN"_s,
                                     list(leaf(u"pIBSSN"_s, pIbs), leaf(u"vIBSSN"_s, money(ibs)))),
                             element(u"gCBSSN"_s,
                                     list(leaf(u"pCBSSN"_s, pCbs),
                                          leaf(u"vCBSSN"_s, money(cbs)))))));
            }
            taxes.push_back(element(u"IBSCBS"_s, std::move(group)));
        }
        XmlNode imposto = element(u"imposto"_s, std::move(taxes));
        dets.push_back(element(u"det"_s, {{u"nItem"_s, qint64(dets.size() + 1)}},
                               list(element(u"prod"_s, std::move(prod)), std::move(imposto))));
        if (dets.size() > 990)
            throw NoteError(u"sale_items"_s, u"a NFC-e aceita no máximo 990 itens"_s);
    }
    if (dets.empty())
        throw NoteError(u"sale_items"_s, u"a venda não tem nenhum produto"_s);
    const qint64 totalNote = totalProducts - totalDiscount;
    note.vNF = money(totalNote);

    // Payments: what exceeds the note's total is change.
    if (sale.salePayments.empty())
        throw NoteError(u"sale_payments"_s, u"a venda não tem pagamentos"_s);
    XmlList detPags;
    qint64 paid = 0;
    int paymentNumber = 0;
    for (const SalePayment &payment : sale.salePayments) {
        ++paymentNumber;
        const QString code = payment.sefazID.trimmed().rightJustified(2, u'0');
        if (!isKnownPaymentCode(code))
            throw NoteError(u"sefaz_id"_s,
                            u"o pagamento "_s + QString::number(paymentNumber)
                                    + u" tem código de meio de pagamento inválido: \""_s
                                    + payment.sefazID + u'"');
        const std::optional<qint64> amount = unitsOf(payment.amount, 2);
        if (!amount || *amount < 0 || *amount > 999999999999999)
            throw NoteError(u"amount"_s,
                            u"o pagamento "_s + QString::number(paymentNumber)
                                    + u" tem valor negativo ou inválido"_s);
        paid += *amount;
        XmlList fields = list(leaf(u"tPag"_s, code));
        if (code == u"99") {
            QString name = plainText(payment.paymentMethodName, 60);
            fields.push_back(leaf(u"xPag"_s, name.size() >= 2 ? name : u"Outros"_s));
        }
        fields.push_back(leaf(u"vPag"_s, money(*amount)));
        // Credit, debit and PIX-by-card payments name how the terminal was used: here, apart
        // from the program (no integration).
        if (code == u"03" || code == u"04" || code == u"17")
            fields.push_back(element(u"card"_s, list(leaf(u"tpIntegra"_s, u"2"_s))));
        detPags.push_back(element(u"detPag"_s, std::move(fields)));
        if (detPags.size() > 100)
            throw NoteError(u"sale_payments"_s, u"a NFC-e aceita no máximo 100 pagamentos"_s);
    }
    if (paid < totalNote)
        throw NoteError(u"sale_payments"_s,
                        u"os pagamentos ("_s + money(paid) + u") não cobrem o total da nota ("_s
                                + note.vNF + u')');
    if (paid > totalNote)
        detPags.push_back(leaf(u"vTroco"_s, money(paid - totalNote)));

    // ide.
    XmlList ide
            = list(leaf(u"cUF"_s, u"35"_s),
                   leaf(u"cNF"_s, QString::number(request.cNF).rightJustified(8, u'0')),
                   leaf(u"natOp"_s, u"VENDA"_s), leaf(u"mod"_s, u"65"_s),
                   leaf(u"serie"_s, qint64(request.serie)), leaf(u"nNF"_s, request.number),
                   leaf(u"dhEmi"_s, isoWithOffset(request.issuedAt)), leaf(u"tpNF"_s, u"1"_s),
                   leaf(u"idDest"_s, u"1"_s), leaf(u"cMunFG"_s, address.cityCode),
                   leaf(u"tpImp"_s, u"4"_s), leaf(u"tpEmis"_s, qint64(note.tpEmis)),
                   leaf(u"cDV"_s, note.accessKey.right(1)), leaf(u"tpAmb"_s, qint64(note.tpAmb)),
                   leaf(u"finNFe"_s, u"1"_s), leaf(u"indFinal"_s, u"1"_s),
                   leaf(u"indPres"_s, u"1"_s), leaf(u"procEmi"_s, u"0"_s),
                   leaf(u"verProc"_s, u"Balcor Emissor "_s + QString::fromUtf8(build::kVersion)));
    if (request.contingency) {
        ide.push_back(leaf(u"dhCont"_s, isoWithOffset(request.contingency->since)));
        ide.push_back(leaf(u"xJust"_s, justification));
    }

    XmlList emitFields
            = list(leaf(u"CNPJ"_s, cnpj), leaf(u"xNome"_s, emitterName),
                   element(u"enderEmit"_s,
                           list(leaf(u"xLgr"_s, address.street), leaf(u"nro"_s, address.number),
                                leaf(u"xBairro"_s, address.district),
                                leaf(u"cMun"_s, address.cityCode), leaf(u"xMun"_s, address.city),
                                leaf(u"UF"_s, u"SP"_s), leaf(u"CEP"_s, address.zip),
                                leaf(u"cPais"_s, u"1058"_s), leaf(u"xPais"_s, u"BRASIL"_s))),
                   leaf(u"IE"_s, ie), leaf(u"CRT"_s, QString::number(terms.crt)));

    const QString zero = u"0.00"_s;
    XmlList icmsTot;
    for (const char16_t *name :
         {u"vBC", u"vICMS", u"vICMSDeson", u"vFCP", u"vBCST", u"vST", u"vFCPST", u"vFCPSTRet"})
        icmsTot.push_back(leaf(QString::fromUtf16(name), zero));
    icmsTot.push_back(leaf(u"vProd"_s, money(totalProducts)));
    icmsTot.push_back(leaf(u"vFrete"_s, zero));
    icmsTot.push_back(leaf(u"vSeg"_s, zero));
    icmsTot.push_back(leaf(u"vDesc"_s, money(totalDiscount)));
    for (const char16_t *name : {u"vII", u"vIPI", u"vIPIDevol", u"vPIS", u"vCOFINS", u"vOutro"})
        icmsTot.push_back(leaf(QString::fromUtf16(name), zero));
    icmsTot.push_back(leaf(u"vNF"_s, note.vNF));

    XmlTextWriter out;
    out.reserve(2048 + 700 * qsizetype(dets.size()));
    out.startTag(u"NFe", {{u"xmlns"_s, u"http://www.portalfiscal.inf.br/nfe"_s}});
    out.startTag(u"infNFe", {{u"versao"_s, u"4.00"_s}, {u"Id"_s, u"NFe"_s + note.accessKey}});
    out.node(element(u"ide"_s, std::move(ide)));
    out.node(element(u"emit"_s, std::move(emitFields)));
    out.node(dest);
    for (const XmlNode &det : dets)
        out.node(det);
    XmlList totals = list(element(u"ICMSTot"_s, std::move(icmsTot)));
    if (ibsCbs) {
        // Only the regular regime has a base; the Simples' values are the exact sums of the
        // items' rounded ones.
        XmlList ibsCbsTot = list(leaf(u"vBCIBSCBS"_s, zero));
        if (simplesRates)
            ibsCbsTot.push_back(element(
                    u"gTribSN"_s,
                    list(leaf(u"vIBSSN"_s, money(totalIbs)), leaf(u"vCBSSN"_s, money(totalCbs)))));
        totals.push_back(element(u"IBSCBSTot"_s, std::move(ibsCbsTot)));
    }
    out.node(element(u"total"_s, std::move(totals)));
    out.node(element(u"transp"_s, list(leaf(u"modFrete"_s, u"9"_s))));
    out.node(element(u"pag"_s, std::move(detPags)));
    const QStringList contact = settings.nfceTechnicalContact.split(u'|');
    if (!settings.nfceTechnicalContact.isEmpty() && contact.size() == 4)
        out.node(element(u"infRespTec"_s,
                         list(leaf(u"CNPJ"_s, cnpjCharacters(contact[0])),
                              leaf(u"xContato"_s, plainText(contact[1], 60)),
                              leaf(u"email"_s, plainText(contact[2], 60)),
                              leaf(u"fone"_s, digitsOf(contact[3])))));
    out.endTag(u"infNFe");
    out.endTag(u"NFe");
    note.xml = out.take().toUtf8();
    return note;
}

} // namespace balcor::nfce
