#include "sale_rules.h"

#include "fixed_point.h"

namespace balcor::satemu {

namespace {

// Rejection codes of the standard.
constexpr const char *LayoutVersion = "1004";
constexpr const char *ItemNotSequential = "1019";
constexpr const char *IssuerCnpj = "1207";
constexpr const char *SignatureAc = "1222";
constexpr const char *SoftwareHouseCnpj = "1224";
constexpr const char *IssuerIe = "1229";
constexpr const char *CustomerCnpj = "1235";
constexpr const char *CustomerCpf = "1237";
// The standard gives a code per group and field in these ranges; one per family is enough to
// tell the clerk's support which rule it was.
constexpr const char *CsosnOfGroup = "1472";
constexpr const char *IcmsCstOfGroup = "1476";
constexpr const char *PisCstOfGroup = "1478";
constexpr const char *CofinsCstOfGroup = "1488";
constexpr const char *PaymentCode = "1527";
constexpr const char *TotalAbovePayments = "1408";
constexpr const char *NegativeValue = "1998";
constexpr const char *Content = "1999";

__extension__ using Int128 = __int128;

std::string text(pugi::xml_node node)
{
    return node.text().as_string();
}

std::int64_t amount(pugi::xml_node parent, const char *name, int scale, bool required)
{
    const pugi::xml_node node = parent.child(name);
    if (!node) {
        if (required)
            throw Rejected(Content, std::string("missing ") + name);
        return 0;
    }
    const auto value = parseFixed(text(node), scale);
    if (!value)
        throw Rejected(Content, std::string("unreadable ") + name + " \"" + text(node) + "\"");
    return *value;
}

void rejectNegativeValues(pugi::xml_node node)
{
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_element) {
            rejectNegativeValues(child);
            continue;
        }
        const char *value = child.value();
        if (child.type() == pugi::node_pcdata && value[0] == '-' && value[1] >= '0'
            && value[1] <= '9')
            throw Rejected(NegativeValue,
                           std::string("negative value in ") + node.name() + ": " + value);
    }
}

// Splits `amount` over the items in proportion to their value, the last item taking what the
// rounding down left, so that the shares always add up to the amount.
void apportion(std::vector<ItemAmounts> &items, std::int64_t amount,
               std::int64_t ItemAmounts::*share)
{
    if (amount == 0 || items.empty())
        return;
    Int128 base = 0;
    for (const ItemAmounts &item : items)
        base += item.gross - item.discount + item.other;
    std::int64_t given = 0;
    if (base > 0) {
        for (std::size_t i = 0; i + 1 < items.size(); ++i) {
            const Int128 value = items[i].gross - items[i].discount + items[i].other;
            items[i].*share = static_cast<std::int64_t>(Int128(amount) * value / base);
            given += items[i].*share;
        }
    }
    items.back().*share = amount - given;
}

bool checkDigitsHold(const std::string &digits, const std::vector<int> &weights)
{
    if (digits.size() != weights.size() + 1)
        return false;
    for (char c : digits)
        if (c < '0' || c > '9')
            return false;
    // Two digits, each modulo 11 over everything before it; the weights end with 2.
    for (std::size_t n = digits.size() - 2; n < digits.size(); ++n) {
        int sum = 0;
        const std::size_t offset = weights.size() - n;
        for (std::size_t i = 0; i < n; ++i)
            sum += (digits[i] - '0') * weights[offset + i];
        const int rest = sum % 11;
        if (digits[n] - '0' != (rest < 2 ? 0 : 11 - rest))
            return false;
    }
    return true;
}

void checkCustomer(pugi::xml_node dest)
{
    if (const pugi::xml_node cnpj = dest.child("CNPJ")) {
        if (!checkDigitsHold(text(cnpj), {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2}))
            throw Rejected(CustomerCnpj, "customer CNPJ \"" + text(cnpj) + "\" is not valid");
    } else if (const pugi::xml_node cpf = dest.child("CPF"); cpf && !text(cpf).empty()) {
        if (!checkDigitsHold(text(cpf), {11, 10, 9, 8, 7, 6, 5, 4, 3, 2}))
            throw Rejected(CustomerCpf, "customer CPF \"" + text(cpf) + "\" is not valid");
    }
}

bool among(const std::string &code, std::initializer_list<const char *> codes)
{
    for (const char *c : codes)
        if (code == c)
            return true;
    return false;
}

// Each tax group takes only the codes the CF-e layout assigns to it.
void checkTaxGroups(pugi::xml_node det)
{
    const std::string item = det.attribute("nItem").as_string();
    const pugi::xml_node imposto = det.child("imposto");
    struct Group
    {
        const char *name;
        const char *field;
        std::initializer_list<const char *> codes;
        const char *rejection;
    };
    static const Group groups[] = {
            {"ICMSSN102", "CSOSN", {"102", "300", "400", "500"}, CsosnOfGroup},
            {"ICMSSN900", "CSOSN", {"900"}, CsosnOfGroup},
            {"ICMS00", "CST", {"00", "20", "90"}, IcmsCstOfGroup},
            {"ICMS40", "CST", {"40", "41", "60"}, IcmsCstOfGroup},
            {"PISAliq", "CST", {"01", "02", "05"}, PisCstOfGroup},
            {"PISQtde", "CST", {"03"}, PisCstOfGroup},
            {"PISNT", "CST", {"04", "06", "07", "08", "09"}, PisCstOfGroup},
            {"PISSN", "CST", {"49"}, PisCstOfGroup},
            {"PISOutr", "CST", {"99"}, PisCstOfGroup},
            {"COFINSAliq", "CST", {"01", "02", "05"}, CofinsCstOfGroup},
            {"COFINSQtde", "CST", {"03"}, CofinsCstOfGroup},
            {"COFINSNT", "CST", {"04", "06", "07", "08", "09"}, CofinsCstOfGroup},
            {"COFINSSN", "CST", {"49"}, CofinsCstOfGroup},
            {"COFINSOutr", "CST", {"99"}, CofinsCstOfGroup},
    };
    for (const char *tax : {"ICMS", "PIS", "COFINS"}) {
        for (const pugi::xml_node group : imposto.child(tax).children()) {
            for (const Group &rule : groups) {
                if (std::string(group.name()) != rule.name)
                    continue;
                const std::string code = text(group.child(rule.field));
                if (!among(code, rule.codes))
                    throw Rejected(rule.rejection,
                                   "item " + item + ": " + rule.field + " " + code
                                           + " does not belong in " + rule.name);
            }
        }
    }
}

} // namespace

std::string customerId(pugi::xml_node dest)
{
    if (const pugi::xml_node cnpj = dest.child("CNPJ"))
        return text(cnpj);
    return text(dest.child("CPF"));
}

SaleAmounts checkSale(const pugi::xml_document &sale, const EmulatorConfig &config)
{
    const pugi::xml_node info = sale.child("CFe").child("infCFe");
    if (!info)
        throw Rejected(Content, "root CFe/infCFe missing");
    const std::string layout = info.attribute("versaoDadosEnt").as_string();
    if (layout != "0.07")
        throw Rejected(LayoutVersion, "layout " + layout + " is not supported (0.07)");

    const pugi::xml_node ide = info.child("ide");
    const pugi::xml_node emit = info.child("emit");
    if (text(emit.child("CNPJ")) != config.issuerCnpj)
        throw Rejected(IssuerCnpj,
                       "issuer CNPJ " + text(emit.child("CNPJ")) + " is not " + config.issuerCnpj);
    if (text(ide.child("signAC")) != config.signAc)
        throw Rejected(SignatureAc,
                       "signAC \"" + text(ide.child("signAC")) + "\" is not \"" + config.signAc
                               + "\"");
    if (text(ide.child("CNPJ")) != config.softwareHouseCnpj)
        throw Rejected(SoftwareHouseCnpj,
                       "software-house CNPJ " + text(ide.child("CNPJ")) + " is not "
                               + config.softwareHouseCnpj);
    if (text(emit.child("IE")) != config.issuerIe)
        throw Rejected(IssuerIe, "IE " + text(emit.child("IE")) + " is not " + config.issuerIe);

    // Counts the schema also enforces, kept here for a device run without the schema.
    std::size_t itemCount = 0;
    for (pugi::xml_node det = info.child("det"); det; det = det.next_sibling("det")) {
        ++itemCount;
        if (std::string(det.attribute("nItem").as_string()) != std::to_string(itemCount))
            throw Rejected(ItemNotSequential,
                           "item " + std::to_string(itemCount) + " has nItem \""
                                   + det.attribute("nItem").as_string() + "\"");
    }
    if (itemCount == 0 || itemCount > 500)
        throw Rejected(Content, "the sale needs 1 to 500 det, it has " + std::to_string(itemCount));
    const pugi::xml_node pgto = info.child("pgto");
    std::size_t paymentCount = 0;
    for (pugi::xml_node mp = pgto.child("MP"); mp; mp = mp.next_sibling("MP"))
        ++paymentCount;
    if (paymentCount == 0 || paymentCount > 10)
        throw Rejected(Content,
                       "the sale needs 1 to 10 MP, it has " + std::to_string(paymentCount));

    rejectNegativeValues(info);
    checkCustomer(info.child("dest"));
    for (pugi::xml_node det = info.child("det"); det; det = det.next_sibling("det"))
        checkTaxGroups(det);
    for (pugi::xml_node mp = pgto.child("MP"); mp; mp = mp.next_sibling("MP")) {
        if (!among(text(mp.child("cMP")),
                   {"01", "02", "03", "04", "05", "10", "11", "12", "13", "15", "16", "17", "18",
                    "19", "90", "99"}))
            throw Rejected(PaymentCode,
                           "payment code \"" + text(mp.child("cMP")) + "\" is not a known one");
    }

    SaleAmounts amounts;
    for (pugi::xml_node det = info.child("det"); det; det = det.next_sibling("det")) {
        const pugi::xml_node prod = det.child("prod");
        ItemAmounts item;
        item.det = det;
        const auto gross
                = lineValueCents(amount(prod, "qCom", 4, true), amount(prod, "vUnCom", 3, true));
        if (!gross)
            throw Rejected(Content, "item value out of range");
        item.gross = *gross;
        item.discount = amount(prod, "vDesc", 2, false);
        item.other = amount(prod, "vOutro", 2, false);
        amounts.items.push_back(item);
        amounts.gross += item.gross;
        amounts.discount += item.discount;
        amounts.other += item.other;
    }
    const pugi::xml_node subtotal = info.child("total").child("DescAcrEntr");
    amounts.subtotalDiscount = amount(subtotal, "vDescSubtot", 2, false);
    amounts.subtotalSurcharge = amount(subtotal, "vAcresSubtot", 2, false);
    apportion(amounts.items, amounts.subtotalDiscount, &ItemAmounts::apportionedDiscount);
    apportion(amounts.items, amounts.subtotalSurcharge, &ItemAmounts::apportionedSurcharge);
    for (ItemAmounts &item : amounts.items) {
        item.net = item.gross - item.discount + item.other - item.apportionedDiscount
                + item.apportionedSurcharge;
        if (item.net < 0)
            throw Rejected(NegativeValue,
                           "item " + std::string(item.det.attribute("nItem").value())
                                   + " has a negative value after discounts");
    }
    amounts.total = amounts.gross - amounts.discount + amounts.other - amounts.subtotalDiscount
            + amounts.subtotalSurcharge;

    for (pugi::xml_node mp = pgto.child("MP"); mp; mp = mp.next_sibling("MP"))
        amounts.paid += amount(mp, "vMP", 2, true);
    if (amounts.paid < amounts.total)
        throw Rejected(TotalAbovePayments,
                       "total " + formatCents(amounts.total) + " is above the payments "
                               + formatCents(amounts.paid));
    amounts.change = amounts.paid - amounts.total;
    amounts.customer = customerId(info.child("dest"));
    return amounts;
}

} // namespace balcor::satemu
