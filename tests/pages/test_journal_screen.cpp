// The fiscal journal as the clerk sees it: the indicator in the sales screen's filter bar and the
// list it opens, with operations in every state written to the real store's journal. With
// BALCOR_SCREENSHOT_DIR set, it also saves journal-indicator.png and journal-list.png there.

#include "controllers/sales_controller.h"
#include "pages/sales/sales_page.h"
#include "pages/sales_fixture.h"
#include "services/journal/fiscal_journal.h"
#include "support/recording_navigation.h"
#include "widgets/journal_dialog.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>

using namespace balcor;
using namespace Qt::StringLiterals;
using State = FiscalOperation::State;
using Kind = FiscalOperation::Kind;

class TestJournalScreen : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void indicatorAndListFollowTheJournal();
    void listShowsAGapInTheNumbering();

private:
    void put(qint64 sale, Kind kind, State state, const QString &error);
    static void shoot(QWidget *widget, const QString &name);

    std::unique_ptr<test::SignedInBackoffice> m_backoffice;
};

void TestJournalScreen::initTestCase()
{
    m_backoffice = std::make_unique<test::SignedInBackoffice>();
    QVERIFY(m_backoffice->signIn());
}

void TestJournalScreen::put(qint64 sale, Kind kind, State state, const QString &error)
{
    FiscalOperation op = FiscalJournal::start(kind, sale, m_backoffice->unitId());
    op.state = state;
    op.accessKey = u"352612082382990001295990000401900000"_s
            + QString::number(sale).rightJustified(8, u'0');
    op.lastError = error;
    FiscalJournal::write(op);
}

void TestJournalScreen::shoot(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("BALCOR_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QTest::qWait(100); // the layout settles first
    QVERIFY(widget->grab().save(dir + u'/' + name));
}

void TestJournalScreen::indicatorAndListFollowTheJournal()
{
    test::RecordingNavigation nav;
    SalesPage page(nav);
    page.resize(1280, 400);
    page.show();
    SalesController &controller = page.controller();
    QTRY_VERIFY(!controller.loading);
    auto *indicator = page.findChild<QPushButton *>(u"journalIndicator"_s);
    QVERIFY(indicator);
    // Nothing open: no indicator.
    QVERIFY(!indicator->isVisible());

    // Done operations (reported, refused) never show; the others do, the worst first.
    put(9101, Kind::Emission, State::Reported, {});
    put(9102, Kind::Emission, State::Refused, u"SAT: 06010 - Erro de validação do conteúdo"_s);
    put(9103, Kind::Emission, State::Authorised,
        u"Não sincronizado com o servidor; nova tentativa automática."_s);
    QTRY_VERIFY(indicator->isVisible());
    QCOMPARE(indicator->text(), u"1 pendência fiscal"_s);
    QCOMPARE(indicator->toolTip(),
             u"1 operação fiscal pendente · Autorizada, aguardando sincronização"_s);
    QVERIFY(!indicator->styleSheet().contains(u"#B3261E"_s));

    put(9104, Kind::Emission, State::Sent, {});
    put(9105, Kind::Cancellation, State::Authorised,
        u"Não sincronizado com o servidor; nova tentativa automática."_s);
    put(9106, Kind::Emission, State::ReportRefused,
        u"O servidor recusou o registro (422 [\"Venda já possui cupom\"]). Chame o suporte com "
        u"a chave 35261208238299000129599000040190000009106."_s);
    // Outside text stays text: markup in a device's message is not drawn.
    put(9107, Kind::Emission, State::Unresolved,
        u"O SAT autorizou o cupom, mas o documento autorizado não pôde ser lido. Chame o suporte "
        u"<img src=\"file://host/x.png\">."_s);
    QTRY_COMPARE(indicator->text(), u"5 pendências fiscais"_s);
    QCOMPARE(indicator->toolTip(),
             u"5 operações fiscais pendentes · Resposta do SAT ilegível: chame o suporte"_s);
    QVERIFY(indicator->styleSheet().contains(u"#B3261E"_s));
    shoot(&page, u"journal-indicator.png"_s);

    JournalDialog dialog(controller);
    dialog.show();
    auto *table = dialog.findChild<QTableWidget *>(u"journalTable"_s);
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 5);
    QStringList rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        rows << table->item(row, 0)->text() + u' ' + table->item(row, 3)->text();
        const bool red = table->item(row, 3)->foreground().color() == QColor(u"#B3261E"_s);
        const bool needsPerson = table->item(row, 0)->text() == u"9106"_s
                || table->item(row, 0)->text() == u"9107"_s;
        QCOMPARE(red, needsPerson);
    }
    // Newest first.
    QCOMPARE(rows,
             QStringList({u"9107 Resposta do SAT ilegível: chame o suporte"_s,
                          u"9106 Recusada pelo servidor: chame o suporte"_s,
                          u"9105 Autorizada, aguardando sincronização"_s,
                          u"9104 Enviada ao SAT, aguardando resposta"_s,
                          u"9103 Autorizada, aguardando sincronização"_s}));
    QCOMPARE(table->item(0, 2)->text().count(u' '), 10); // the key in eleven groups of four
    QVERIFY(table->item(0, 4)->text().contains(u"<img"_s));
    // Its tooltip too, drawn as Qt draws a tooltip (rich text when it looks like markup).
    const QString tip = table->item(0, 4)->toolTip();
    QTextDocument drawn;
    drawn.setHtml(Qt::mightBeRichText(tip) ? tip : tip.toHtmlEscaped());
    QCOMPARE(drawn.toPlainText(), table->item(0, 4)->text());
    QVERIFY(dialog.findChild<QLabel *>(u"journalSummary"_s)->text().contains(u"chame o suporte"_s));
    QVERIFY(dialog.findChild<QPushButton *>(u"journalRetry"_s));
    QVERIFY(dialog.findChild<QPushButton *>(u"journalFolder"_s));
    shoot(&dialog, u"journal-list.png"_s);

    // The list follows the journal: an operation that ends leaves it.
    FiscalOperation done = FiscalJournal::ofSale(9103).front();
    done.state = State::Reported;
    FiscalJournal::write(done);
    QTRY_COMPARE(table->rowCount(), 4);
}

// A number the state refused is no pending operation, but the list shows it for a few days, so
// that a missing number in the sequence is explained.
void TestJournalScreen::listShowsAGapInTheNumbering()
{
    for (const FiscalOperation &op : FiscalJournal::openOperations()) {
        FiscalOperation done = op;
        done.state = State::Reported;
        FiscalJournal::write(done);
    }
    FiscalOperation gap = FiscalJournal::start(Kind::Emission, 9201, m_backoffice->unitId());
    gap.type = FiscalOperation::Document::Nfce;
    gap.state = State::Refused;
    gap.numberFate = FiscalOperation::NumberFate::Gap;
    gap.invoiceSerie = u"5"_s;
    gap.invoiceNumber = u"77"_s;
    gap.accessKey = u"35270161099008000141650050000000771000000019"_s;
    gap.lastError
            = u"Erro. NFC-e rejeitada pela SEFAZ: 252 - Rejeição: Ambiente informado diverge"_s;
    FiscalJournal::write(gap);

    test::RecordingNavigation nav;
    SalesController controller(nav);
    JournalDialog dialog(controller);
    dialog.resize(1100, 300);
    dialog.show();
    auto *table = dialog.findChild<QTableWidget *>(u"journalTable"_s);
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 0)->text(), u"9201"_s);
    QVERIFY2(table->item(0, 3)->text().contains(u"número 77: salto na numeração"_s),
             qPrintable(table->item(0, 3)->text()));
    QCOMPARE(dialog.findChild<QLabel *>(u"journalSummary"_s)->text(),
             u"Nenhuma operação fiscal pendente."_s);
    shoot(&dialog, u"journal-gap.png"_s);
}

QTEST_MAIN(TestJournalScreen)
#include "test_journal_screen.moc"
