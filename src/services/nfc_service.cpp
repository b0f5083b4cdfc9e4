#include "services/nfc_service.h"

#include "models/errors.h"
#include "platform/local_store.h"
#include "platform/xml_depth.h"
#include "services/number_format.h"
#include "services/storage_service.h"
#include "services/text_decoding.h"
#include "services/xml_parser_service.h"

#include <pugixml.hpp>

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
    if (unit.envId == 1)
        return {settings.softwareHouseCnpj, unit.satSignAc, digitsOnly(unit.federalTaxId),
                digitsOnly(unit.stateTaxId)};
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
    // The kind of id is told by its length as typed, punctuation included: a punctuated CPF has
    // 14 characters, a punctuated CNPJ 18. Below 11 characters it is no usable id at all.
    const qsizetype length = sale.customerFederalTaxId ? sale.customerFederalTaxId->size() : 0;
    if (length < 11)
        return element(u"dest"_s, list(leaf(u"CPF"_s, QString())));

    std::optional<QString> name;
    if (sale.customerName)
        name = sale.customerName->toUpper();
    return element(
            u"dest"_s,
            list(leaf(length <= 14 ? u"CPF"_s : u"CNPJ"_s, digitsOnly(*sale.customerFederalTaxId)),
                 leaf(u"xNome"_s, std::move(name))));
}

XmlNode det(qint64 nItem, const SaleItem &line, const Product &product)
{
    XmlNode prod = element(u"prod"_s,
                           list(leaf(u"cProd"_s, line.itemId), leaf(u"xProd"_s, line.itemName),
                                leaf(u"NCM"_s, product.ncm), leaf(u"CFOP"_s, product.cfop),
                                leaf(u"uCom"_s, product.measurementId),
                                leaf(u"qCom"_s, toFixedHalfAwayFromZero(line.qty, 4)),
                                leaf(u"vUnCom"_s, toFixedHalfAwayFromZero(line.price, 2)),
                                leaf(u"indRegra"_s, u"A"_s),
                                leaf(u"vDesc"_s, toFixedHalfAwayFromZero(line.discount, 2)),
                                leaf(u"vOutro"_s, u"0.00"_s)));
    XmlNode imposto = element(
            u"imposto"_s,
            list(leaf(u"vItem12741"_s, u"0.00"_s),
                 element(u"ICMS"_s,
                         list(element(u"ICMSSN102"_s,
                                      list(leaf(u"Orig"_s, product.originId),
                                           leaf(u"CSOSN"_s, product.csosnId))))),
                 element(u"PIS"_s, list(element(u"PISNT"_s, list(leaf(u"CST"_s, product.pisId))))),
                 element(u"COFINS"_s,
                         list(element(u"COFINSNT"_s, list(leaf(u"CST"_s, product.cofinsId)))))));
    return element(u"det"_s, {{u"nItem"_s, nItem}}, list(std::move(prod), std::move(imposto)));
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
    out.node(payments(sale.salePayments));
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
        // cMP is a two-digit code; the back office sends "1" for cash.
        const QString code = payment.sefazID.size() < 2 ? u'0' + payment.sefazID : payment.sefazID;
        mps.push_back(element(u"MP"_s,
                              list(leaf(u"cMP"_s, code),
                                   leaf(u"vMP"_s, toFixedHalfAwayFromZero(payment.amount, 2)))));
    }
    return element(u"pgto"_s, std::move(mps));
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
