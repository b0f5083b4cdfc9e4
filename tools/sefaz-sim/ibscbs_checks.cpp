#include "ibscbs_checks.h"

#include "sim_xml.h"

#include <optional>

namespace balcor::sefazsim {

namespace {

/// A decimal of the note in cents; nothing when it is not one.
std::optional<qint64> centsOf(pugi::xml_node node)
{
    if (!node)
        return std::nullopt;
    const QString text = QString::fromUtf8(node.text().get());
    const qsizetype dot = text.indexOf(u'.');
    bool ok = false;
    const qint64 whole = (dot < 0 ? text : text.left(dot)).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    const QString fraction = dot < 0 ? QStringLiteral("00") : text.mid(dot + 1);
    if (fraction.size() != 2)
        return std::nullopt;
    const qint64 part = fraction.toLongLong(&ok);
    return ok ? std::optional(whole * 100 + part) : std::nullopt;
}

// The IBS/CBS situation codes of the CST table (Informe Técnico 2024.001 and its updates, as
// NT 2025.002 v1.53 lists them); rule 1020 refuses any other.
bool isKnownCst(const QString &cst)
{
    static const QStringList known {
            QStringLiteral("000"), QStringLiteral("010"), QStringLiteral("011"),
            QStringLiteral("200"), QStringLiteral("210"), QStringLiteral("220"),
            QStringLiteral("221"), QStringLiteral("222"), QStringLiteral("400"),
            QStringLiteral("410"), QStringLiteral("510"), QStringLiteral("550"),
            QStringLiteral("620"), QStringLiteral("800"), QStringLiteral("810"),
            QStringLiteral("811"), QStringLiteral("820"), QStringLiteral("830")};
    return known.contains(cst);
}

struct ClassTrib
{
    const char *code;
    bool nfce; ///< the table's "DF-e associado" column names the NFC-e
};

// A few codes of the cClassTrib table (IT 2025.002 v1.71, which marks 000001 valid for the
// NFC-e), enough for rules 1023 (unknown), 1024 (the code's first three digits are its CST) and
// 1025 (not for model 65). The stand-in knows only these; a real shop's catalogue may use
// others, which is then the stand-in's gap.
const ClassTrib kClassTribs[] = {
        {"000001", true}, // tributadas integralmente pelo IBS e CBS
        {"000002", false}, // exploração de via (NFSVIA only)
        {"010002", false}, // serviços financeiros (DERE)
        {"011003", false}, // intermediação de planos de saúde (NFS-e)
        {"200004", true}, // dispositivos médicos do Anexo XII da LC 214/2025
};

const ClassTrib *classTribOf(const QString &code)
{
    for (const ClassTrib &c : kClassTribs)
        if (code == QLatin1String(c.code))
            return &c;
    return nullptr;
}

} // namespace

Rejection checkIbsCbs(pugi::xml_node inf)
{
    const bool nfce = value(inf, "ide/mod") == QLatin1String("65");
    int itemsWithGroup = 0;
    int itemsWithSimples = 0;
    qint64 sumIbs = 0;
    qint64 sumCbs = 0;
    for (pugi::xml_node det : inf.children("det")) {
        const pugi::xml_node group = det.child("imposto").child("IBSCBS");
        if (!group)
            continue;
        ++itemsWithGroup;
        const QString cst = value(group, "CST");
        const QString classTrib = value(group, "cClassTrib");
        const QString item = QString::fromUtf8(det.attribute("nItem").value());
        // NT 2025.002 v1.53, rules of UB: the CST of the item's IBS/CBS.
        if (!isKnownCst(cst))
            return {1020,
                    QStringLiteral("Rejeicao: CST do IBS/CBS inexistente [nItem:%1]").arg(item)};
        const ClassTrib *known = classTribOf(classTrib);
        if (!known)
            return {1023,
                    QStringLiteral("Rejeicao: cClassTrib do IBS/CBS inexistente [nItem:%1]")
                            .arg(item)};
        if (!classTrib.startsWith(cst))
            return {1024,
                    QStringLiteral("Rejeicao: cClassTrib do IBS/CBS incompativel com o CST "
                                   "[nItem:%1]")
                            .arg(item)};
        if (nfce && !known->nfce)
            return {1025,
                    QStringLiteral("Rejeicao: cClassTrib do IBS/CBS nao permitido para "
                                   "NFC-e [nItem:%1]")
                            .arg(item)};
        // NT 2026.005 §3: gTribSN of the item (UB115a), its values in cents as the layout has.
        if (const pugi::xml_node simples = group.child("gTribSN")) {
            ++itemsWithSimples;
            sumIbs += centsOf(simples.child("gIBSSN").child("vIBSSN")).value_or(0);
            sumCbs += centsOf(simples.child("gCBSSN").child("vCBSSN")).value_or(0);
        }
    }
    const pugi::xml_node total = inf.child("total").child("IBSCBSTot");
    // NT 2025.002 v1.53: the total group and the items' groups come together.
    if (total && itemsWithGroup == 0)
        return {1118,
                QStringLiteral("Rejeicao: Informado grupo de totais do IBS/CBS sem "
                               "informar grupo do IBS/CBS nos itens")};
    if (!total && itemsWithGroup > 0)
        return {1119,
                QStringLiteral("Rejeicao: Informado grupo do IBS/CBS nos itens sem "
                               "informar grupo de totais do IBS/CBS")};
    if (!total)
        return {};
    // NT 2026.005 §4: the Simples Nacional's totals (W59h) against its items (UB115a).
    const pugi::xml_node totalSimples = total.child("gTribSN");
    if (itemsWithSimples > 0 && !totalSimples)
        return {1275,
                QStringLiteral("Rejeicao: Informado grupo gTribSN nos itens sem informar "
                               "o grupo gTribSN no total")};
    if (itemsWithSimples == 0 && totalSimples)
        return {1276,
                QStringLiteral("Rejeicao: Informado grupo gTribSN no total sem informar "
                               "o grupo gTribSN nos itens")};
    if (totalSimples) {
        if (centsOf(totalSimples.child("vIBSSN")) != sumIbs)
            return {1277,
                    QStringLiteral("Rejeicao: Total do IBS do Simples Nacional (vIBSSN) "
                                   "difere do somatorio dos itens")};
        if (centsOf(totalSimples.child("vCBSSN")) != sumCbs)
            return {1284,
                    QStringLiteral("Rejeicao: Total da CBS do Simples Nacional (vCBSSN) "
                                   "difere do somatorio dos itens")};
    }
    return {};
}

} // namespace balcor::sefazsim
