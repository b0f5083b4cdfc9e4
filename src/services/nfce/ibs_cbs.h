#pragma once

#include "models/product.h"
#include "models/unit.h"
#include "services/settings.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <optional>

namespace balcor::nfce {

/// A Simples Nacional rate as a whole number of 10^-4 percent ("0.6132" is 6132). Nothing for
/// a text that is not a rate the note can carry: up to three integer digits and four decimals.
std::optional<qint64> simplesRateOf(const QString &text);
/// A rate as the note writes it: two to four decimals, no trailing zero beyond the second.
QString simplesRateText(qint64 rate);
/// The IBS or CBS of an item of the Simples: base × rate / 100, in cents, halves to even (the
/// Receita Federal's calculator for the Simples rounds so).
qint64 simplesValueCents(qint64 baseCents, qint64 rate);

/// Where a value the note takes came from.
enum class Source { None, BackOffice, Setting };

/// What a unit's notes say of IBS and CBS: the regime, the rates in force and the day from
/// which the groups are written. The back office's values win over the installation's.
struct IbsCbsTerms
{
    qint64 crt = 1;
    Source crtSource = Source::Setting;
    bool regularRegime = false;
    std::optional<qint64> pIbs, pCbs; ///< 10^-4 percent
    Source pIbsSource = Source::None, pCbsSource = Source::None;
    QDate since;
    QString defaultCAtivSn, defaultCst, defaultCClassTrib;

    /// Whether a note issued on `day` (its dhEmi's local date) carries the groups.
    bool groupsOn(const QDate &day) const { return since.isValid() && day >= since; }
    /// Whether the items carry gTribSN (the rates of both taxes are known).
    bool hasRates() const { return pIbs && pCbs; }
    /// What the notes lack from the day on, in Portuguese, one line each; empty when nothing.
    QStringList missing() const;
    /// The Portuguese name of the regime, e.g. "Simples Nacional (CRT 1)".
    QString regimeText() const;
};

IbsCbsTerms ibsCbsTermsOf(const Unit &unit, const Settings &settings);

/// Empty when this version can emit the unit's notes; otherwise the notice that says what it
/// does not emit. Called before a number is reserved, so that no number is spent on a note that
/// cannot be made.
QString regimeRefusal(const Unit &unit, const Settings &settings);

/// The item's codes, the product's own when the back office sent them, else the defaults.
struct ItemIbsCbs
{
    QString cAtivSn, cst, cClassTrib;
};
/// Raises NoteError naming the product's field when a code is not one the note can carry.
ItemIbsCbs itemIbsCbsOf(const Product &product, const IbsCbsTerms &terms, const QString &what);

} // namespace balcor::nfce
