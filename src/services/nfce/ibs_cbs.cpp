#include "services/nfce/ibs_cbs.h"

#include "services/nfce/note_builder.h"

namespace balcor::nfce {

using namespace Qt::StringLiterals;

namespace {

bool allDigits(QStringView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c >= u'0' && c <= u'9';
    });
}

bool isActivityCode(const QString &code)
{
    // cAtivSN of the layout: 01 and 02 of Annex I, 03 and 04 of the Zona Franca, 90 untaxed.
    return code == u"01" || code == u"02" || code == u"03" || code == u"04" || code == u"90";
}

} // namespace

std::optional<qint64> simplesRateOf(const QString &text)
{
    const QString t = text.trimmed();
    const qsizetype dot = t.indexOf(u'.');
    const QString whole = dot < 0 ? t : t.left(dot);
    const QString fraction = dot < 0 ? QString() : t.mid(dot + 1);
    if (!allDigits(whole) || whole.size() > 3 || (dot >= 0 && !allDigits(fraction))
        || fraction.size() > 4)
        return std::nullopt;
    return whole.toLongLong() * 10000 + fraction.leftJustified(4, u'0').toLongLong();
}

QString simplesRateText(qint64 rate)
{
    QString text = QString::number(rate / 10000) + u'.'
            + QString::number(rate % 10000).rightJustified(4, u'0');
    while (text.endsWith(u'0') && text.size() - text.indexOf(u'.') > 3)
        text.chop(1);
    return text;
}

qint64 simplesValueCents(qint64 baseCents, qint64 rate)
{
    // cents × (rate / 10^4) / 100 = cents × rate / 10^6.
    constexpr qint64 divisor = 1000000;
    __extension__ typedef __int128 Int128;
    const Int128 product = Int128(baseCents) * rate;
    qint64 quotient = qint64(product / divisor);
    const qint64 rest = qint64(product % divisor);
    if (rest * 2 > divisor || (rest * 2 == divisor && quotient % 2 != 0))
        ++quotient;
    return quotient;
}

QStringList IbsCbsTerms::missing() const
{
    QStringList lines;
    if (crt != 1 || regularRegime)
        return lines;
    if (!pIbs)
        lines << u"falta a alíquota efetiva do IBS do Simples (p_ibs_sn ou nfce-p-ibs-sn)"_s;
    if (!pCbs)
        lines << u"falta a alíquota efetiva da CBS do Simples (p_cbs_sn ou nfce-p-cbs-sn)"_s;
    return lines;
}

QString IbsCbsTerms::regimeText() const
{
    QString text;
    switch (crt) {
    case 1:
        text = u"Simples Nacional"_s;
        break;
    case 2:
        text = u"Simples Nacional com excesso de sublimite"_s;
        break;
    case 3:
        text = u"Regime Normal"_s;
        break;
    case 4:
        text = u"MEI"_s;
        break;
    default:
        text = u"desconhecido"_s;
    }
    text += u" (CRT "_s + QString::number(crt) + u')';
    if (regularRegime)
        text += u", IBS/CBS pelo regime regular"_s;
    return text;
}

IbsCbsTerms ibsCbsTermsOf(const Unit &unit, const Settings &settings)
{
    IbsCbsTerms terms;
    if (unit.crt) {
        terms.crt = *unit.crt;
        terms.crtSource = Source::BackOffice;
    } else {
        terms.crt = settings.nfceCrt;
    }
    terms.regularRegime = unit.regimeRegularIbsCbs.value_or(false);
    // A rate the back office sent but the note cannot carry is not used: the installer's wins
    // then, and without one the panel says the rate is missing.
    auto rate = [](const std::optional<QString> &sent, const QString &setting,
                   std::optional<qint64> &value, Source &source) {
        if (sent && (value = simplesRateOf(*sent))) {
            source = Source::BackOffice;
        } else if (!setting.isEmpty() && (value = simplesRateOf(setting))) {
            source = Source::Setting;
        }
    };
    rate(unit.pIbsSn, settings.nfcePIbsSn, terms.pIbs, terms.pIbsSource);
    rate(unit.pCbsSn, settings.nfcePCbsSn, terms.pCbs, terms.pCbsSource);
    terms.since = settings.nfceIbsCbsSince;
    terms.defaultCAtivSn = settings.nfceCAtivSn;
    terms.defaultCst = settings.nfceIbsCbsCst;
    terms.defaultCClassTrib = settings.nfceCClassTrib;
    return terms;
}

QString regimeRefusal(const Unit &unit, const Settings &settings)
{
    const IbsCbsTerms terms = ibsCbsTermsOf(unit, settings);
    if (terms.crt == 1 && terms.regularRegime)
        return u"Erro. Esta versão não emite NFC-e de empresa do Simples Nacional que optou pelo "
               u"regime regular do IBS/CBS (grupo gIBSCBS com as alíquotas do regime regular)."_s;
    if (terms.crt == 2 || terms.crt == 3)
        return u"Erro. Esta versão não emite NFC-e de empresa com CRT "_s
                + QString::number(terms.crt)
                + (terms.crt == 2 ? u" (Simples Nacional com excesso de sublimite)"_s
                                  : u" (Regime Normal)"_s)
                + u": ICMS e IBS/CBS do regime normal (grupo gIBSCBS) não são preenchidos."_s;
    if (terms.crt != 1 && terms.crt != 4)
        return u"Erro. O regime tributário (CRT) da unidade é "_s + QString::number(terms.crt)
                + u"; a NFC-e aceita 1, 2, 3 ou 4."_s;
    return {};
}

ItemIbsCbs itemIbsCbsOf(const Product &product, const IbsCbsTerms &terms, const QString &what)
{
    auto pick = [](const std::optional<QString> &own, const QString &fallback) {
        const QString value = own ? own->trimmed() : QString();
        return value.isEmpty() ? fallback : value;
    };
    ItemIbsCbs item {pick(product.cAtivSn, terms.defaultCAtivSn),
                     pick(product.ibsCbsCst, terms.defaultCst),
                     pick(product.cClassTrib, terms.defaultCClassTrib)};
    if (!isActivityCode(item.cAtivSn))
        throw NoteError(u"c_ativ_sn"_s,
                        what + u" tem atividade do Simples (cAtivSN) que a NFC-e não aceita: \""_s
                                + item.cAtivSn + u"\" (01, 02, 03, 04 ou 90)"_s);
    if (item.cst.size() != 3 || !allDigits(item.cst))
        throw NoteError(u"ibs_cbs_cst"_s,
                        what + u" tem CST do IBS/CBS que não tem 3 dígitos: \""_s + item.cst
                                + u'"');
    if (item.cClassTrib.size() != 6 || !allDigits(item.cClassTrib))
        throw NoteError(u"c_class_trib"_s,
                        what
                                + u" tem classificação tributária (cClassTrib) que não tem 6 "
                                  u"dígitos: \""_s
                                + item.cClassTrib + u'"');
    return item;
}

} // namespace balcor::nfce
