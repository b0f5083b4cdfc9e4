#include "services/nfc_service.h"

#include "models/errors.h"
#include "platform/local_store.h"
#include "platform/xml_depth.h"
#include "services/number_format.h"
#include "services/storage_service.h"
#include "services/tax_id.h"
#include "services/text_decoding.h"
#include "services/xml_parser_service.h"

#include <pugixml.hpp>

#include <algorithm>

namespace balcor {

using namespace Qt::StringLiterals;

namespace {

using xml::element;
using xml::leaf;
using xml::list;

std::string unknownProductText(int lineNumber, const std::optional<qint64> &itemId,
                               const std::optional<QString> &itemName)
{
    std::string text = "sale line " + std::to_string(lineNumber) + " (item ";
    text += itemId ? std::to_string(*itemId) : std::string("without id");
    if (itemName)
        text += " \"" + itemName->toStdString() + '"';
    text += ") matches no product of the stored catalogue";
    return text;
}

// Tax ids come from the back office as typed by people ("12.345.678/0001-95"); the document
// wants the bare digits. Only ASCII digits count: other scripts' digits are not tax-id digits.
QString digitsOnly(const QString &text)
{
    QString digits;
    digits.reserve(text.size());
    for (const QChar c : text)
        if (c >= u'0' && c <= u'9')
            digits += c;
    return digits;
}

std::optional<QString> digitsOnly(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    return digitsOnly(*text);
}

// Characters XML 1.0 does not allow anywhere in a document (C0 controls other than tab, line
// feed and carriage return; U+FFFE and U+FFFF; a surrogate without its pair). Written raw they
// make the whole document malformed, and no escape exists for them, so they are dropped.
bool xmlForbidden(const QChar *at, const QChar *end, qsizetype &width)
{
    const char16_t c = at->unicode();
    width = 1;
    if (c < 0x20)
        return c != u'\t' && c != u'\n' && c != u'\r';
    if (c == 0xFFFE || c == 0xFFFF)
        return true;
    if (QChar::isHighSurrogate(c)) {
        if (at + 1 < end && QChar::isLowSurrogate(at[1].unicode())) {
            width = 2;
            return false;
        }
        return true;
    }
    return QChar::isLowSurrogate(c);
}

// Outside text as the document may carry it: forbidden characters dropped, then at most `limit`
// characters (code points, as the schema counts them; a pair is never split).
QString documentText(const QString &text, qsizetype limit = -1)
{
    const QChar *begin = text.constData();
    const QChar *end = begin + text.size();
    qsizetype width = 0;
    qsizetype count = 0;
    const QChar *at = begin;
    // Most texts need nothing: give them back without a copy.
    for (; at < end; at += width, ++count) {
        if (xmlForbidden(at, end, width) || count == limit)
            break;
    }
    if (at == end)
        return text;
    QString kept(begin, at - begin);
    for (; at < end && count != limit; at += width) {
        if (xmlForbidden(at, end, width))
            continue;
        kept.append(at, width);
        ++count;
    }
    return kept;
}

std::optional<QString> documentText(const std::optional<QString> &text, qsizetype limit = -1)
{
    if (!text)
        return std::nullopt;
    return documentText(*text, limit);
}

qsizetype codePoints(const QString &text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (!text.at(i).isLowSurrogate())
            ++count;
    return count;
}

// Modulo 11 check digits of CPF and CNPJ: a device refuses a customer id whose digits do not add
// up (1235/1237) and says only "rejected".
bool checkDigitsHold(const QString &digits, const std::vector<int> &weights)
{
    const qsizetype body = digits.size() - 2;
    for (int round = 0; round < 2; ++round) {
        int sum = 0;
        const qsizetype n = body + round;
        // The weights end with 2 at the digit just before the check digit.
        const std::size_t offset = weights.size() - std::size_t(n);
        for (qsizetype i = 0; i < n; ++i)
            sum += (digits.at(i).unicode() - u'0') * weights[offset + std::size_t(i)];
        const int rest = sum % 11;
        const int expected = rest < 2 ? 0 : 11 - rest;
        if (digits.at(n).unicode() - u'0' != expected)
            return false;
    }
    return true;
}

bool isCpf(const QString &digits)
{
    return digits.size() == 11 && checkDigitsHold(digits, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2});
}

bool isCnpj(const QString &digits)
{
    return isValidCnpj(digits);
}

/// The four values that depend on the SAT environment of the unit.
struct Environment
{
    std::optional<QString> softwareHouseCnpj;
    std::optional<QString> signAc;
    std::optional<QString> issuerCnpj;
    std::optional<QString> issuerIe;
};

Environment environmentOf(const Unit &unit, const Settings &settings)
{
    // Only the number 1 is production; an absent or any other envId is the test environment,
    // where the development kit's own identities replace whatever the unit holds.
    if (unit.envId == 1) {
        // No built-in fallback: the development kits' CNPJ in a production document has every
        // sale refused (1224) without saying why.
        const QString cnpj = digitsOnly(settings.softwareHouseCnpj);
        if (cnpj.size() != 14)
            throw DocumentError::refusal(
                    DocumentError::Reason::NoSoftwareHouseCnpj,
                    u"Erro. O CNPJ da software house não está configurado (software-house-cnpj); "
                    u"o cupom fiscal de produção não pode ser emitido."_s);
        // A company registered with letters in its CNPJ cannot issue the CF-e: its digits alone
        // would name another company.
        if (const QString own = cnpjCharacters(unit.federalTaxId.value_or(QString()));
            isAlphanumericCnpj(own))
            throw DocumentError::refusal(
                    DocumentError::Reason::AlphanumericCnpj,
                    u"Erro. O CNPJ da unidade \""_s + own
                            + u"\" é alfanumérico, e o CF-e SAT só aceita CNPJ com números; esta "
                              u"unidade emite NFC-e (documento-fiscal=nfce)."_s);
        return {cnpj, unit.satSignAc, digitsOnly(unit.federalTaxId), digitsOnly(unit.stateTaxId)};
    }
    return {settings.testSoftwareHouseCnpj, settings.testSignAc, settings.testIssuerCnpj,
            settings.testIssuerIe};
}

XmlNode ide(const Environment &env)
{
    return element(u"ide"_s,
                   list(leaf(u"CNPJ"_s, env.softwareHouseCnpj), leaf(u"signAC"_s, env.signAc),
                        leaf(u"numeroCaixa"_s, u"001"_s)));
}

XmlNode emit(const Environment &env)
{
    return element(u"emit"_s,
                   list(leaf(u"CNPJ"_s, env.issuerCnpj), leaf(u"IE"_s, env.issuerIe),
                        leaf(u"cRegTribISSQN"_s, u"1"_s), leaf(u"indRatISSQN"_s, u"N"_s)));
}

XmlNode dest(const Sale &sale)
{
    // Below 11 characters as typed it is no usable id at all: the sale goes out anonymous.
    const qsizetype length = sale.customerFederalTaxId ? sale.customerFederalTaxId->size() : 0;
    if (length < 11)
        return element(u"dest"_s, list(leaf(u"CPF"_s, QString())));

    // The CF-e layout's CNPJ is fourteen digits: a company whose CNPJ has letters cannot be
    // named in it, and is told so rather than that its CNPJ is wrong.
    if (const QString typed = cnpjCharacters(*sale.customerFederalTaxId); isAlphanumericCnpj(typed))
        throw DocumentError::refusal(
                DocumentError::Reason::AlphanumericCnpj,
                u"Erro. O CNPJ do cliente \""_s + typed
                        + u"\" é alfanumérico, e o CF-e SAT só aceita CNPJ com números; emita o "
                          u"cupom sem o CNPJ do cliente ou em NFC-e."_s);
    // People type ids with or without punctuation: the number of digits tells CPF from CNPJ.
    const QString digits = digitsOnly(*sale.customerFederalTaxId);
    const bool cpf = isCpf(digits);
    if (!cpf && !isCnpj(digits))
        throw DocumentError::refusal(
                DocumentError::Reason::BadCustomerTaxId,
                u"Erro. O CPF/CNPJ do cliente \""_s + documentText(*sale.customerFederalTaxId, 40)
                        + u"\" não é válido; corrija o cadastro do cliente."_s);

    XmlList children {leaf(cpf ? u"CPF"_s : u"CNPJ"_s, digits)};
    // The device takes a name of 2 to 60 characters or none at all.
    if (sale.customerName) {
        const QString name = documentText(sale.customerName->toUpper(), 60);
        if (codePoints(name) >= 2)
            children.push_back(leaf(u"xNome"_s, name));
    }
    return element(u"dest"_s, std::move(children));
}

QString productLabel(const SaleItem &line)
{
    return u"\""_s + documentText(line.itemName.value_or(QString()), 60) + u"\" (item "_s
            + (line.itemId ? QString::number(*line.itemId) : u"sem código"_s) + u")"_s;
}

[[noreturn]] void refuseTaxCode(const SaleItem &line, const QString &tax,
                                const std::optional<QString> &code, bool needsRates)
{
    QString notice = u"Erro. O produto "_s + productLabel(line);
    if (!code || code->isEmpty())
        notice += u" não tem "_s + tax + u" no cadastro"_s;
    else if (needsRates)
        notice += u" tem "_s + tax + u" "_s + *code
                + u", que exige alíquota ou quantidade que o cadastro não informa"_s;
    else
        notice += u" tem "_s + tax + u" \""_s + documentText(*code, 10)
                + u"\", que o cupom fiscal SAT não aceita"_s;
    notice += u"; corrija a tributação do produto."_s;
    throw DocumentError::refusal(DocumentError::Reason::UnsupportedTaxCode, notice);
}

bool oneOf(const std::optional<QString> &code, std::initializer_list<const char16_t *> codes)
{
    return code && std::any_of(codes.begin(), codes.end(), [&](const char16_t *c) {
               return *code == QStringView(c);
           });
}

// The ICMS group of a Simples Nacional product, by its CSOSN, as the CF-e layout assigns them.
XmlNode icms(const SaleItem &line, const Product &product)
{
    const std::optional<QString> &csosn = product.csosnId;
    if (oneOf(csosn, {u"102", u"300", u"400", u"500"}))
        return element(
                u"ICMS"_s,
                list(element(u"ICMSSN102"_s,
                             list(leaf(u"Orig"_s, product.originId), leaf(u"CSOSN"_s, csosn)))));
    if (oneOf(csosn, {u"900"}))
        // The shop's own rate is not in the catalogue: Simples Nacional ICMS is paid on the
        // revenue, so the item carries a zero effective rate.
        return element(u"ICMS"_s,
                       list(element(u"ICMSSN900"_s,
                                    list(leaf(u"Orig"_s, product.originId), leaf(u"CSOSN"_s, csosn),
                                         leaf(u"pICMS"_s, u"0.00"_s)))));
    // A two-digit code is a CST of the normal regime (ICMS00/ICMS40), which needs rates.
    const bool normalRegime = csosn && csosn->size() == 2
            && std::all_of(csosn->begin(), csosn->end(), [](QChar c) { return c.isDigit(); });
    refuseTaxCode(line, u"ICMS CSOSN"_s, csosn, normalRegime);
}

// Element names of one contribution, written out so that no name is put together per item.
struct ContributionNames
{
    QString tax, notTaxed, simples, other, rate;
};

const ContributionNames &pisNames()
{
    static const ContributionNames names {u"PIS"_s, u"PISNT"_s, u"PISSN"_s, u"PISOutr"_s,
                                          u"pPIS"_s};
    return names;
}

const ContributionNames &cofinsNames()
{
    static const ContributionNames names {u"COFINS"_s, u"COFINSNT"_s, u"COFINSSN"_s,
                                          u"COFINSOutr"_s, u"pCOFINS"_s};
    return names;
}

// The PIS or COFINS group by its CST, as the CF-e layout assigns them.
XmlNode contribution(const SaleItem &line, const ContributionNames &names,
                     const std::optional<QString> &cst)
{
    if (oneOf(cst, {u"04", u"06", u"07", u"08", u"09"}))
        return element(names.tax, list(element(names.notTaxed, list(leaf(u"CST"_s, cst)))));
    if (oneOf(cst, {u"49"}))
        return element(names.tax, list(element(names.simples, list(leaf(u"CST"_s, cst)))));
    if (oneOf(cst, {u"99"}))
        // Other operations with nothing to pay: zero base and zero rate.
        return element(names.tax,
                       list(element(names.other,
                                    list(leaf(u"CST"_s, cst), leaf(u"vBC"_s, u"0.00"_s),
                                         leaf(names.rate, u"0.0000"_s)))));
    refuseTaxCode(line, names.tax + u" CST"_s, cst, oneOf(cst, {u"01", u"02", u"03", u"05"}));
}

XmlNode det(qint64 nItem, const SaleItem &line, const Product &product)
{
    XmlList prodChildren;
    prodChildren.reserve(11);
    prodChildren.push_back(leaf(u"cProd"_s, line.itemId));
    prodChildren.push_back(leaf(u"xProd"_s, documentText(line.itemName, 120)));
    // NCM is optional, but an empty one is refused.
    const std::optional<QString> ncm = documentText(product.ncm);
    if (ncm && !ncm->isEmpty())
        prodChildren.push_back(leaf(u"NCM"_s, ncm));
    prodChildren.push_back(leaf(u"CFOP"_s, documentText(product.cfop)));
    prodChildren.push_back(leaf(u"uCom"_s, documentText(product.measurementId, 6)));
    prodChildren.push_back(leaf(u"qCom"_s, toFixedHalfAwayFromZero(line.qty, 4)));
    prodChildren.push_back(leaf(u"vUnCom"_s, toFixedHalfAwayFromZero(line.price, 2)));
    prodChildren.push_back(leaf(u"indRegra"_s, u"A"_s));
    prodChildren.push_back(leaf(u"vDesc"_s, toFixedHalfAwayFromZero(line.discount, 2)));
    prodChildren.push_back(leaf(u"vOutro"_s, u"0.00"_s));
    XmlNode prod = element(u"prod"_s, std::move(prodChildren));
    // In document order, so that the first code refused is the first one written.
    XmlNode icmsGroup = icms(line, product);
    XmlNode pisGroup = contribution(line, pisNames(), product.pisId);
    XmlNode cofinsGroup = contribution(line, cofinsNames(), product.cofinsId);
    XmlNode imposto = element(u"imposto"_s,
                              list(leaf(u"vItem12741"_s, u"0.00"_s), std::move(icmsGroup),
                                   std::move(pisGroup), std::move(cofinsGroup)));
    return element(u"det"_s, {{u"nItem"_s, nItem}}, list(std::move(prod), std::move(imposto)));
}

// `value` as the document writes it with `decimals` decimals, in units of the last decimal.
qint64 fixedUnits(double value, int decimals)
{
    QString text = toFixedHalfAwayFromZero(value, decimals);
    text.remove(u'.');
    bool ok = false;
    const qint64 units = text.toLongLong(&ok);
    return ok ? units : 0;
}

std::shared_ptr<Unit> storedUnit()
{
    const StoreValue value = StorageService::storage().get(QString(StoreKey::unit));
    if (value.isNothing())
        throw DocumentError(DocumentError::Reason::NoUnit,
                            "no signed-in unit in the local store (key \"unit\")");
    return value.asRecord<Unit>();
}

ProductList storedCatalogue()
{
    const StoreValue value = StorageService::storage().get(QString(StoreKey::products));
    if (value.isNothing())
        throw DocumentError(DocumentError::Reason::NoCatalogue,
                            "no product catalogue in the local store (key \"products\")");
    return value.asRecordList<Product>();
}

} // namespace

DocumentError::DocumentError(int lineNumber, std::optional<qint64> itemId,
                             std::optional<QString> itemName)
    : std::runtime_error(unknownProductText(lineNumber, itemId, itemName))
    , m_reason(Reason::UnknownProduct)
    , m_lineNumber(lineNumber)
    , m_itemId(itemId)
    , m_itemName(std::move(itemName))
{ }

QString NfcService::saleXml(Sale &sale)
{
    const auto unit = storedUnit();
    const ProductList catalogue = storedCatalogue();
    return saleXml(sale, *unit, catalogue, Settings::current());
}

QString NfcService::saleXml(Sale &sale, const Unit &unit, const ProductList &catalogue,
                            const Settings &settings)
{
    // CFe > infCFe > ide, emit, dest, det..., total, pgto. The det elements are written as they
    // are built, so a sale of hundreds of lines never holds its whole tree in memory: the text
    // is the same as that of the tree with every det in place.
    const Environment env = environmentOf(unit, settings);
    XmlTextWriter out;
    out.reserve(1024 + 460 * qsizetype(sale.saleItems.size()));
    out.startTag(u"CFe");
    out.startTag(u"infCFe", {{u"versaoDadosEnt"_s, u"0.07"_s}});
    out.node(ide(env));
    out.node(emit(env));
    out.node(dest(sale));
    forEachItem(sale, catalogue, [&out](XmlNode det) { out.node(det); });
    out.node(element(u"total"_s, list(leaf(u"vCFeLei12741"_s, u"0.00"_s))));
    out.node(payments(documentPayments(sale)));
    out.endTag(u"infCFe");
    out.endTag(u"CFe");
    return out.take();
}

XmlList NfcService::items(Sale &sale)
{
    return items(sale, storedCatalogue());
}

XmlList NfcService::items(Sale &sale, const ProductList &catalogue)
{
    XmlList dets;
    dets.reserve(sale.saleItems.size());
    forEachItem(sale, catalogue, [&dets](XmlNode det) { dets.push_back(std::move(det)); });
    return dets;
}

void NfcService::forEachItem(Sale &sale, const ProductList &catalogue,
                             const std::function<void(XmlNode)> &take)
{
    qint64 nItem = 0;
    int lineNumber = 0;
    for (SaleItem &line : sale.saleItems) {
        ++lineNumber;
        // Services and any other kind of line have no place in the CF-e and take no number.
        if (!line.itemType || *line.itemType != u"Product")
            continue;
        ProductPtr match;
        for (const ProductPtr &product : catalogue) {
            if (product && product->id == line.itemId) {
                match = product;
                break;
            }
        }
        if (!match)
            throw DocumentError(lineNumber, line.itemId, line.itemName);
        line.product = match;
        take(det(++nItem, line, *match));
    }
}

XmlNode NfcService::payments(const std::vector<SalePayment> &payments)
{
    XmlList mps;
    mps.reserve(payments.size());
    for (const SalePayment &payment : payments) {
        // cMP is a two-digit code; the back office sends "1" for cash. Anything else (an empty
        // code above all) the device refuses, so the clerk is told which payment it is.
        const QString &code = payment.sefazID;
        const bool digits = !code.isEmpty() && code.size() <= 2
                && std::all_of(code.begin(), code.end(),
                               [](QChar c) { return c >= u'0' && c <= u'9'; });
        if (!digits)
            throw DocumentError::refusal(
                    DocumentError::Reason::BadPaymentCode,
                    u"Erro. A forma de pagamento \""_s + documentText(payment.paymentMethodName, 60)
                            + (code.isEmpty() ? u"\" não tem código fiscal de meio de pagamento"_s
                                              : u"\" tem o código fiscal de meio de pagamento \""_s
                                               + documentText(code, 10) + u"\", que não é válido"_s)
                            + u"; corrija o cadastro da forma de pagamento."_s);
        const QString cMP = code.size() < 2 ? u'0' + code : code;
        mps.push_back(element(u"MP"_s,
                              list(leaf(u"cMP"_s, cMP),
                                   leaf(u"vMP"_s, toFixedHalfAwayFromZero(payment.amount, 2)))));
    }
    return element(u"pgto"_s, std::move(mps));
}

qint64 NfcService::documentTotalCents(const Sale &sale)
{
    // From the very texts the document carries, so that it adds up to the device's vCFe.
    qint64 total = 0;
    for (const SaleItem &line : sale.saleItems) {
        if (!line.itemType || *line.itemType != u"Product")
            continue;
        const qint64 quantityE4 = fixedUnits(line.qty, 4);
        const qint64 priceCents = fixedUnits(line.price, 2);
        // quantity (10^-4) times price (cents): the line's value in 10^-4 cents.
        const qint64 product = quantityE4 * priceCents;
        const qint64 gross = product >= 0 ? (product + 5000) / 10000 : (product - 5000) / 10000;
        total += gross - fixedUnits(line.discount, 2);
    }
    return total;
}

std::vector<SalePayment> NfcService::documentPayments(const Sale &sale)
{
    const std::vector<SalePayment> &paid = sale.salePayments;
    const qint64 total = documentTotalCents(sale);
    qint64 paidCents = 0;
    for (const SalePayment &payment : paid)
        paidCents += fixedUnits(payment.amount, 2);
    if (paidCents <= total)
        return paid;

    const auto isCash = [](const SalePayment &payment) {
        return payment.sefazID == u"01" || payment.sefazID == u"1";
    };
    const bool linesLeftOut
            = std::any_of(sale.saleItems.cbegin(), sale.saleItems.cend(), [](const SaleItem &l) {
                  return !l.itemType || *l.itemType != u"Product";
              });
    // The change handed back is what the sale's payments exceed the sale by; only cash gives it.
    const qint64 saleCents = linesLeftOut ? fixedUnits(sale.total, 2) : total;
    const qint64 change = std::max<qint64>(0, paidCents - saleCents);

    std::vector<qint64> cents(paid.size());
    qint64 left = total;
    for (std::size_t i = 0; i < paid.size(); ++i) {
        if (isCash(paid[i]))
            continue;
        cents[i] = std::clamp<qint64>(fixedUnits(paid[i].amount, 2), 0, left);
        left -= cents[i];
    }
    qint64 cash = left + change;
    for (std::size_t i = 0; i < paid.size(); ++i) {
        if (!isCash(paid[i]))
            continue;
        cents[i] = std::clamp<qint64>(fixedUnits(paid[i].amount, 2), 0, cash);
        cash -= cents[i];
    }

    std::vector<SalePayment> kept;
    kept.reserve(paid.size());
    for (std::size_t i = 0; i < paid.size(); ++i) {
        if (cents[i] == 0)
            continue;
        SalePayment payment = paid[i];
        payment.amount = double(cents[i]) / 100.0;
        kept.push_back(std::move(payment));
    }
    // A document needs a payment even when its total is nothing.
    if (kept.empty()) {
        kept.push_back(paid.front());
        kept.back().amount = 0.0;
    }
    return kept;
}

QString NfcService::cancelXml(const QString &accessKey)
{
    const auto unit = storedUnit();
    return cancelXml(accessKey, *unit, Settings::current());
}

QString NfcService::cancelXml(const QString &accessKey, const Unit &unit, const Settings &settings)
{
    const Environment env = environmentOf(unit, settings);
    XmlNode infCFe
            = element(u"infCFe"_s, {{u"chCanc"_s, u"CFe"_s + accessKey}},
                      list(ide(env), element(u"emit"_s), element(u"dest"_s), element(u"total"_s)));
    return XmlParserService::hashToXmlString(element(u"CFeCanc"_s, list(std::move(infCFe))));
}

namespace {

Json parkerValue(const pugi::xml_node &node)
{
    Json object = Json::object();
    bool hasElements = false;
    for (const pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element)
            continue;
        hasElements = true;
        Json value = parkerValue(child);
        auto found = object.find(child.name());
        if (found == object.end()) {
            object[child.name()] = std::move(value);
        } else {
            // A value of its own is a text or an object, so an array is a list made here.
            if (!found->is_array()) {
                Json list = Json::array();
                list.push_back(std::move(*found));
                *found = std::move(list);
            }
            found->push_back(std::move(value));
        }
    }
    if (hasElements)
        return object;
    // Text and CDATA together, as the element reads.
    std::string text;
    for (const pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
    }
    return text;
}

// The text form of the value at a path of a Parker object: "null" when a step is missing, as the
// back office has always received it.
QString textAt(const Json &document, std::initializer_list<const char *> path)
{
    const Json *value = &document;
    for (const char *key : path) {
        if (!value->is_object())
            return u"null"_s;
        const auto found = value->find(key);
        if (found == value->end())
            return u"null"_s;
        value = &*found;
    }
    if (value->is_string())
        return QString::fromStdString(value->get<std::string>());
    if (value->is_null())
        return u"null"_s;
    return QString::fromStdString(value->dump());
}

} // namespace

Json NfcService::parker(const QString &xmlText)
{
    const QByteArray utf8 = xmlText.toUtf8();
    pugi::xml_document document;
    // The text is already decoded: its declaration's encoding must not reinterpret it.
    const pugi::xml_parse_result parsed = document.load_buffer(
            utf8.constData(), size_t(utf8.size()), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
        throw FormatError(std::string("not XML: ") + parsed.description() + " at offset "
                          + std::to_string(parsed.offset));
    const pugi::xml_node root = document.document_element();
    if (!root)
        throw FormatError("not XML: no root element");
    // The conversion recurses once per level: a device's document nested without bound would
    // overflow the stack.
    if (xmlNestsDeeperThan(document))
        throw FormatError("not a document: nests deeper than " + std::to_string(kMaxXmlDepth)
                          + " levels");
    Json result = Json::object();
    result[root.name()] = parkerValue(root);
    return result;
}

CfeInfo NfcService::getInfo(const QString &arquivoCFeBase64)
{
    CfeInfo info;
    info.bytes = TextDecoding::fromBase64(arquivoCFeBase64);
    info.xml = TextDecoding::fromUtf8OrLatin1(info.bytes);
    const Json document = parker(info.xml);
    info.invoiceNumber = textAt(document, {"CFe", "infCFe", "ide", "nCFe"});
    info.invoiceSerie = textAt(document, {"CFe", "infCFe", "ide", "numeroCaixa"});
    info.emissionAt = DateTime::nowLocal();
    return info;
}

std::optional<QString> NfcService::accessKeyOf(const QString &authorisedXml)
{
    const QByteArray utf8 = authorisedXml.toUtf8();
    pugi::xml_document document;
    if (!document.load_buffer(utf8.constData(), size_t(utf8.size()), pugi::parse_default,
                              pugi::encoding_utf8))
        return std::nullopt;
    const pugi::xml_node info = document.child("CFe").child("infCFe");
    const QString id = QString::fromUtf8(info.attribute("Id").value());
    if (id.size() != 47 || !id.startsWith(u"CFe"_s)
        || !std::all_of(id.begin() + 3, id.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    return id;
}

} // namespace balcor
