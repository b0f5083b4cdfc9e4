// The arithmetic and the rules under the IBS/CBS groups of the Simples Nacional and the
// alphanumeric CNPJ: rates, half-even values, where each value comes from (and how the fiscal
// panel says it), which regimes are refused, and the check digits.

#include "controllers/fiscal_panel_controller.h"
#include "services/nfce/ibs_cbs.h"
#include "services/nfce/note_builder.h"
#include "services/settings.h"
#include "services/tax_id.h"

#include <gtest/gtest.h>

using namespace balcor;
using namespace balcor::nfce;
using namespace Qt::StringLiterals;

// A rate is an integer in ten-thousandths of one percent, so "0.6132" is 6132 and "12" is 120000.
// Reading trims blanks and takes up to three whole digits and four decimals; a comma, a sign, a
// bare ".5" or an empty text gives no rate at all, not zero. Writing keeps at least two decimals,
// so 15000 comes back as "1.50".
TEST(SimplesRate, ReadsWhatTheLayoutCarriesAndWritesTwoToFourDecimals)
{
    const struct
    {
        const char *text;
        // Empty when the text must be refused; written is then nullptr.
        std::optional<qint64> rate;
        const char *written;
    } cases[] = {
            {"0.6132", 6132, "0.6132"}, {"0.0068", 68, "0.0068"}, {" 1.5 ", 15000, "1.50"},
            {"12", 120000, "12.00"},    {"0.10", 1000, "0.10"},   {"999.9999", 9999999, "999.9999"},
            {"0.61325", {}, nullptr},   {"1000", {}, nullptr},    {"-0.5", {}, nullptr},
            {"0,61", {}, nullptr},      {"", {}, nullptr},        {".5", {}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(simplesRateOf(QString::fromLatin1(c.text)), c.rate);
        // The guard matters: a refused case has no rate to dereference and no text to compare
        // with.
        if (c.rate) {
            EXPECT_EQ(simplesRateText(*c.rate).toStdString(), c.written);
        }
    }
}

// The value in cents is baseCents × rate / 1,000,000, rounded once at the end. For 250 and 10000
// that is exactly 2.5, a tie that goes to the even 2; 350 gives 3.5, which goes to 4.
TEST(SimplesValue, RoundsHalvesToEvenInCents)
{
    const struct
    {
        qint64 baseCents;
        qint64 rate;
        qint64 cents;
    } cases[] = {
            {250, 10000, 2}, // 2.50 × 1% = 0.025: the half goes to the even 0.02
            {350, 10000, 4}, // 0.035 → 0.04
            {2872, 6132, 18}, // 28.72 × 0.6132% = 0.17611… → 0.18
            {2872, 68, 0}, // 0.00195… → 0.00
            {73530, 68, 5}, // 735.30 × 0.0068% = 0.0500004 → 0.05
            {125000, 2, 0}, // 0.0025 → 0.00 (below the half)
            {750000, 1, 1}, // 7500.00 × 0.0001% = 0.0075 → 0.01
            {0, 6132, 0},
            {999999999999, 9999999, 9999998999990}, // no overflow near the layout's limits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.baseCents) + " × " + std::to_string(c.rate));
        // In the last case the product is about 9.99999 × 10^18, above the largest qint64 (about
        // 9.22 × 10^18), although the result fits easily. A plain signed 64-bit multiplication
        // would overflow there.
        EXPECT_EQ(simplesValueCents(c.baseCents, c.rate), c.cents);
    }
}

TEST(IbsCbsTerms, BackOfficeWinsOverTheSettingsAndSaysWhereEachValueCameFrom)
{
    Settings settings = Settings::defaults();
    settings.nfcePIbsSn = u"0.0100"_s;
    settings.nfcePCbsSn = u"0.5000"_s;
    settings.nfceCrt = 4;

    // An empty unit says nothing, so each term falls back to the settings.
    Unit unit;
    IbsCbsTerms terms = ibsCbsTermsOf(unit, settings);
    EXPECT_EQ(terms.crt, 4);
    EXPECT_EQ(terms.crtSource, Source::Setting);
    EXPECT_EQ(terms.pIbs, 100);
    EXPECT_EQ(terms.pIbsSource, Source::Setting);
    EXPECT_EQ(terms.since, QDate(2027, 3, 1));
    // The start day is inclusive: 28 February is still out, 1 March is already in.
    EXPECT_FALSE(terms.groupsOn(QDate(2027, 2, 28)));
    EXPECT_TRUE(terms.groupsOn(QDate(2027, 3, 1)));

    unit.crt = 1;
    unit.pIbsSn = u"0.0068"_s;
    unit.pCbsSn = u"not a rate"_s; // unreadable: the installer's value stands in
    // Each term picks its source on its own, so one result can mix both: CRT and IBS from the back
    // office, CBS from the settings.
    terms = ibsCbsTermsOf(unit, settings);
    EXPECT_EQ(terms.crt, 1);
    EXPECT_EQ(terms.crtSource, Source::BackOffice);
    EXPECT_EQ(terms.pIbs, 68);
    EXPECT_EQ(terms.pIbsSource, Source::BackOffice);
    EXPECT_EQ(terms.pCbs, 5000);
    EXPECT_EQ(terms.pCbsSource, Source::Setting);
    EXPECT_TRUE(terms.missing().isEmpty());

    // Now neither source has a readable CBS rate, since the unit still holds the unreadable text.
    // One missing rate is enough for hasRates() to be false, even with IBS at 68.
    settings.nfcePCbsSn.clear();
    terms = ibsCbsTermsOf(unit, settings);
    EXPECT_FALSE(terms.pCbs);
    EXPECT_FALSE(terms.hasRates());
    // ASSERT, because the next line indexes the list and needs an element there.
    ASSERT_EQ(terms.missing().size(), 1);
    EXPECT_TRUE(terms.missing()[0].contains(u"CBS"_s));
}

// regimeRefusal returns an empty text for a regime that may be emitted, and otherwise the notice
// to show. The unit's CRT comes first, then the setting; the regular-regime flag refuses even a
// unit with CRT 1.
TEST(RegimeRefusal, OnlySimplesAndMeiAreEmitted)
{
    const struct
    {
        // Empty means that the back office did not say, which differs from a known but refused
        // code such as 5.
        std::optional<qint64> crt;
        std::optional<bool> regular;
        const char *names; // what the notice names; nullptr: emitted
    } cases[] = {
            {1, false, nullptr},
            {std::nullopt, std::nullopt, nullptr}, // the setting's default, 1
            {4, std::nullopt, nullptr},
            {2, std::nullopt, "CRT 2"},
            {3, std::nullopt, "CRT 3 (Regime Normal)"},
            {1, true, "regime regular do IBS/CBS"},
            {5, std::nullopt, "CRT) da unidade é 5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.crt ? *c.crt : 0);
        Unit unit;
        unit.crt = c.crt;
        unit.regimeRegularIbsCbs = c.regular;
        const QString refusal = regimeRefusal(unit, Settings::defaults());
        if (c.names) {
            EXPECT_TRUE(refusal.contains(QString::fromUtf8(c.names))) << refusal.toStdString();
            EXPECT_TRUE(refusal.startsWith(u"Erro. "_s));
        } else {
            // Compared as text rather than with isEmpty(), so a failure prints the unexpected
            // notice.
            EXPECT_EQ(refusal.toStdString(), "");
        }
    }
}

TEST(IbsCbsSettings, TakeTheInstallersValuesAndRefuseWhatTheNoteCannotCarry)
{
    // Values differ from the defaults the other tests rely on (such as "000" and 1 March 2027), so
    // an ignored option would show.
    const Settings s = Settings::load({u"prog"_s, u"--nfce-crt=4"_s, u"--nfce-p-ibs-sn=0.0068"_s,
                                       u"--nfce-p-cbs-sn=0.6132"_s, u"--nfce-cativsn=90"_s,
                                       u"--nfce-ibscbs-cst=410"_s, u"--nfce-cclasstrib=410001"_s,
                                       u"--nfce-ibscbs-desde=2027-01-02"_s},
                                      {});
    EXPECT_EQ(s.nfceCrt, 4);
    EXPECT_EQ(s.nfcePIbsSn, u"0.0068"_s);
    EXPECT_EQ(s.nfcePCbsSn, u"0.6132"_s);
    EXPECT_EQ(s.nfceCAtivSn, u"90"_s);
    EXPECT_EQ(s.nfceIbsCbsCst, u"410"_s);
    EXPECT_EQ(s.nfceCClassTrib, u"410001"_s);
    EXPECT_EQ(s.nfceIbsCbsSince, QDate(2027, 1, 2));

    // Each bad value is loaded alone, so the exception can come from that option only. The last
    // one has the right form but names a day that does not exist.
    for (const char *bad : {"--nfce-crt=5", "--nfce-p-ibs-sn=0,5", "--nfce-p-cbs-sn=1.23456",
                            "--nfce-cativsn=05", "--nfce-ibscbs-cst=00", "--nfce-cclasstrib=1",
                            "--nfce-ibscbs-desde=01/03/2027", "--nfce-ibscbs-desde=2027-02-30"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Settings::load({u"prog"_s, QString::fromLatin1(bad)}, {}), SettingsError);
    }
}

// A product's own codes come before those in the terms. With an empty unit and default settings
// the terms supply "01", "000" and "000001".
TEST(ItemIbsCbs, ProductCodesWinAndBadOnesNameTheField)
{
    const IbsCbsTerms terms = ibsCbsTermsOf(Unit(), Settings::defaults());
    Product product;
    ItemIbsCbs item = itemIbsCbsOf(product, terms, u"a linha 1"_s);
    EXPECT_EQ(item.cAtivSn, u"01"_s);
    EXPECT_EQ(item.cst, u"000"_s);
    EXPECT_EQ(item.cClassTrib, u"000001"_s);
    product.cAtivSn = u"02"_s;
    product.ibsCbsCst = u"200"_s;
    product.cClassTrib = u"200004"_s;
    item = itemIbsCbsOf(product, terms, u"a linha 1"_s);
    EXPECT_EQ(item.cAtivSn, u"02"_s);
    EXPECT_EQ(item.cClassTrib, u"200004"_s);

    const struct
    {
        // A pointer to member lets one loop spoil a different field of a fresh product each time,
        // leaving the other two unset so that they cannot cause the error.
        std::optional<QString> Product::*field;
        QString value;
        const char *name;
    } bad[] = {{&Product::cAtivSn, u"05"_s, "c_ativ_sn"},
               {&Product::ibsCbsCst, u"0000"_s, "ibs_cbs_cst"},
               {&Product::cClassTrib, u"00001A"_s, "c_class_trib"}};
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        Product p;
        p.*c.field = c.value;
        try {
            itemIbsCbsOf(p, terms, u"a linha 1"_s);
            // ADD_FAILURE records the fault and lets the loop go on to the other fields.
            ADD_FAILURE() << "accepted";
        } catch (const NoteError &e) {
            EXPECT_EQ(e.field().toStdString(), c.name);
        }
    }
}

// Worked for 12ABC34501DE: A counts 17 and E counts 21. With weights 5 to 2 and then 9 to 2 the
// sum is 459, rest 8, digit 11 − 8 = 3. With that 3 appended and weights starting at 6 the sum is
// 424, rest 6, digit 5.
TEST(Cnpj, CheckDigitsCountEachCharacterAsItsCodeMinus48)
{
    const struct
    {
        const char *typed;
        const char *characters;
        bool valid;
        // Expected true only for a valid CNPJ that has letters: the wrong check digits 36 and 53
        // make it false as well.
        bool alphanumeric;
    } cases[] = {
            {"12ABC34501DE35", "12ABC34501DE35", true, true}, // the official example
            {"12.abc.345/01de-35", "12ABC34501DE35", true, true},
            {"12ABC34501DE36", "12ABC34501DE36", false, false},
            {"12ABC34501DE53", "12ABC34501DE53", false, false},
            {"11.222.333/0001-81", "11222333000181", true, false},
            {"11222333000180", "11222333000180", false, false},
            {"12ABC34501DEA5", "12ABC34501DEA5", false, false}, // check digits are digits
            {"1ABC34501DE35", "1ABC34501DE35", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        // cnpjCharacters drops punctuation and raises letters to capitals but does not judge:
        // thirteen characters come through as they are, and isValidCnpj refuses them.
        const QString cnpj = cnpjCharacters(QString::fromUtf8(c.typed));
        EXPECT_EQ(cnpj.toStdString(), c.characters);
        EXPECT_EQ(isValidCnpj(cnpj), c.valid);
        EXPECT_EQ(isAlphanumericCnpj(cnpj), c.alphanumeric);
    }
}

TEST(FiscalPanelLines, SayTheRegimeTheRatesTheirSourceTheDayAndWhatIsMissing)
{
    Settings settings = Settings::defaults();
    settings.nfcePCbsSn = u"0.6132"_s;
    Unit unit;
    unit.crt = 1;
    unit.pIbsSn = u"0.0068"_s;
    // One day on each side of the default start, 1 March 2027, because the wording of the lines
    // depends on the day asked about.
    const QDate before(2027, 2, 10), after(2027, 3, 2);

    auto lines = FiscalPanelController::ibsCbsLines(unit, settings, before);
    EXPECT_EQ(lines.regime, u"Simples Nacional (CRT 1) — back office"_s);
    EXPECT_EQ(lines.rates,
              u"IBS 0,0068 % (back office); CBS 0,6132 % (configuração nfce-p-cbs-sn)"_s);
    EXPECT_EQ(lines.since, u"01/03/2027 (configuração nfce-ibscbs-desde)"_s);
    EXPECT_EQ(lines.missing, QString());
    EXPECT_EQ(FiscalPanelController::ibsCbsLines(unit, settings, after).since,
              u"01/03/2027 (em vigor)"_s);

    // Without a CBS rate the missing line speaks of the future before the start day and of the
    // present after it, and names the setting to fill in.
    settings.nfcePCbsSn.clear();
    lines = FiscalPanelController::ibsCbsLines(unit, settings, before);
    EXPECT_EQ(lines.rates, u"IBS 0,0068 % (back office); CBS não informada"_s);
    EXPECT_TRUE(lines.missing.startsWith(u"A partir de 01/03/2027 as notas sairão sem"_s))
            << lines.missing.toStdString();
    EXPECT_TRUE(lines.missing.contains(u"nfce-p-cbs-sn"_s));
    EXPECT_TRUE(FiscalPanelController::ibsCbsLines(unit, settings, after)
                        .missing.startsWith(u"As notas saem sem"_s));

    // CRT 4 needs no rates, so nothing is reported as missing although the CBS setting is still
    // empty.
    unit.crt = 4;
    lines = FiscalPanelController::ibsCbsLines(unit, settings, after);
    EXPECT_EQ(lines.regime, u"MEI (CRT 4) — back office"_s);
    EXPECT_TRUE(lines.rates.startsWith(u"não se aplicam"_s));
    EXPECT_EQ(lines.missing, QString());

    // With no CRT from the unit the setting decides. For a refused regime the missing line carries
    // the refusal instead of the note about rates.
    unit.crt.reset();
    settings.nfceCrt = 3;
    lines = FiscalPanelController::ibsCbsLines(unit, settings, after);
    EXPECT_EQ(lines.regime, u"Regime Normal (CRT 3) — configuração nfce-crt"_s);
    EXPECT_TRUE(lines.missing.startsWith(u"Erro. Esta versão não emite NFC-e"_s));
}
