// The fiscal panel against real parts: the store of a signed-in demo shop (back-office
// simulator), A1 files made by the SEFAZ stand-in itself and by a test CA, the stand-in over
// loopback TLS for the status, and the real fiscal journal for the contingency queue. With
// BALCOR_SCREENSHOT_DIR set, it also saves fiscal-panel.png, fiscal-panel-button.png and
// fiscal-panel-certificate.png there.

#include "controllers/fiscal_panel_controller.h"
#include "controllers/sales_controller.h"
#include "nfce_test_support.h"
#include "pages/sales/sales_page.h"
#include "pages/sales_fixture.h"
#include "services/journal/fiscal_journal.h"
#include "services/nfce/access_key.h"
#include "services/nfce/certificate_store.h"
#include "support/coro.h"
#include "support/process_control.h"
#include "support/recording_navigation.h"
#include "support/sat_shop.h"
#include "support/test_paths.h"
#include "widgets/fiscal_panel_dialog.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace balcor;
using namespace Qt::StringLiterals;
using State = FiscalOperation::State;
using Kind = FiscalOperation::Kind;

namespace {

const QByteArray kPassword = "senha-do-a1";

// The stand-in's CA, server certificate and an A1 for `cnpj`, made by the stand-in.
QString makeSimCertificates(const QString &dir, const QString &cnpj)
{
    QProcess process;
    process.start(QStringLiteral(SEFAZ_SIM_EXE),
                  {u"--gerar-certificados"_s, dir, u"--cnpj"_s, cnpj, u"--senha"_s,
                   QString::fromLatin1(kPassword)});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return {};
    return dir + u"/a1.pfx"_s;
}

// One stand-in process, stopped when it goes.
class Sim
{
public:
    Sim(const QString &certificates, const QStringList &extra)
    {
        m_process.start(
                QStringLiteral(SEFAZ_SIM_EXE),
                QStringList {u"--certificados"_s, certificates, u"--estado"_s, m_state.path()}
                        + extra);
        if (!m_process.waitForStarted(10000))
            return;
        while (!m_process.canReadLine() && m_process.waitForReadyRead(20000)) { }
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        if (line.startsWith(u"listening on "_s))
            url = line.mid(13);
    }
    ~Sim() { test::stopProcess(m_process); }
    QString url;

private:
    QTemporaryDir m_state;
    QProcess m_process;
};

QString unitCnpj()
{
    const auto unit = FiscalPanelController::signedInUnit();
    QString digits;
    for (const QChar c : unit ? unit->federalTaxId.value_or(QString()) : QString())
        if (c.isDigit())
            digits += c;
    return digits;
}

// The text of the dialog's label by that name, or "(none)" when there is no such label.
QString labelText(const QWidget &dialog, const char *name)
{
    const auto *label = dialog.findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : u"(none)"_s;
}

} // namespace

class TestFiscalPanel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void installsOnlyAcceptedCertificates_data();
    void installsOnlyAcceptedCertificates();
    void statusSaysWhatTheStateAnswered_data();
    void statusSaysWhatTheStateAnswered();
    void queueHoldsContingencyNotesUntilTransmitted();
    void queueTurnsRedFromTwelveHours_data();
    void queueTurnsRedFromTwelveHours();
    void panelShowsTheCounterAndTheQueue();
    void transmissionSaysWhatItDidAndRefreshesTheStatus();
    void satPcShowsTheDeviceAndNoCertificate_data();
    void satPcShowsTheDeviceAndNoCertificate();
    void holderNameIsTheCommonName_data();
    void holderNameIsTheCommonName();
    void cnpjIsPunctuatedLettersToo();

private:
    FiscalOperation put(qint64 sale, Kind kind, State state, int tpEmis, const QString &error = {},
                        qint64 ageSeconds = 0);
    static void shoot(QWidget *widget, const QString &name);

    std::unique_ptr<test::SignedInBackoffice> m_backoffice;
    QTemporaryDir m_files;
    QString m_simCertificates; // the stand-in's PKI, with an A1 of the demo shop
    QString m_shopA1;
    QString m_otherCompanyA1;
    std::unique_ptr<test::TestPki> m_pki;
};

void TestFiscalPanel::initTestCase()
{
    m_backoffice = std::make_unique<test::SignedInBackoffice>();
    QVERIFY(m_backoffice->signIn());
    QCOMPARE(unitCnpj().size(), 14);
    m_simCertificates = m_files.filePath(u"sefaz"_s);
    m_shopA1 = makeSimCertificates(m_simCertificates, unitCnpj());
    QVERIFY(!m_shopA1.isEmpty());
    m_otherCompanyA1 = makeSimCertificates(m_files.filePath(u"outra"_s), u"11222333000181"_s);
    QVERIFY(!m_otherCompanyA1.isEmpty());
    m_pki = std::make_unique<test::TestPki>();
}

void TestFiscalPanel::init()
{
    // Each case starts with the journal's open operations done with, so they do not mix.
    for (FiscalOperation op : FiscalJournal::all()) {
        if (!op.isOpen())
            continue;
        op.state = State::Refused;
        FiscalJournal::write(op);
    }
}

FiscalOperation TestFiscalPanel::put(qint64 sale, Kind kind, State state, int tpEmis,
                                     const QString &error, qint64 ageSeconds)
{
    nfce::AccessKeyFields fields;
    fields.year = 2026;
    fields.month = 12;
    fields.cnpj = unitCnpj();
    fields.nNF = sale;
    fields.tpEmis = tpEmis;
    fields.cNF = 40000000 + int(sale % 1000);
    FiscalOperation op = FiscalJournal::start(kind, sale, m_backoffice->unitId());
    op.state = state;
    op.type = FiscalOperation::Document::Nfce;
    op.tpEmis = tpEmis;
    op.accessKey = nfce::AccessKey::compose(fields);
    op.document = u"<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe Id=\"NFe"_s
            + op.accessKey + u"\" versao=\"4.00\"><ide><cUF>35</cUF><mod>65</mod><tpEmis>"_s
            + QString::number(tpEmis) + u"</tpEmis></ide></infNFe></NFe>"_s;
    op.lastError = error;
    op.createdAt = op.createdAt.addSecs(-ageSeconds);
    FiscalJournal::write(op);
    return op;
}

void TestFiscalPanel::shoot(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("BALCOR_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QTest::qWait(100); // the layout settles first
    QVERIFY(widget->grab().save(dir + u'/' + name));
}

void TestFiscalPanel::installsOnlyAcceptedCertificates_data()
{
    QTest::addColumn<QString>("file"); // a name below, or a path
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("error"); // empty: installed

    QTest::newRow("shop's A1") << u"loja"_s << kPassword << QString();
    QTest::newRow("wrong password")
            << u"loja"_s << QByteArray("senha-errada") << u"Senha do certificado incorreta."_s;
    QTest::newRow("other company")
            << u"outra"_s << kPassword << u"não é da mesma empresa que o da unidade"_s;
    QTest::newRow("expired") << u"vencido"_s << QByteArray("senha-de-teste") << u"venceu em"_s;
    QTest::newRow("not a certificate")
            << u"texto"_s << kPassword << u"não é um certificado PKCS#12"_s;
    QTest::newRow("no such file") << u"ausente"_s << kPassword
                                  << u"Não foi possível abrir o arquivo"_s;
    QTest::newRow("no file chosen")
            << QString() << kPassword << u"Escolha o arquivo do certificado"_s;
}

void TestFiscalPanel::installsOnlyAcceptedCertificates()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, password);
    QFETCH(QString, error);

    QString path;
    if (file == u"loja"_s) {
        path = m_shopA1;
    } else if (file == u"outra"_s) {
        path = m_otherCompanyA1;
    } else if (file == u"vencido"_s) {
        test::A1Spec spec;
        spec.cnpj = unitCnpj();
        spec.validFromDays = -400;
        spec.validUntilDays = -1;
        path = m_pki->writeA1(u"vencido.pfx"_s, spec);
    } else if (file == u"texto"_s) {
        path = m_files.filePath(u"texto.pfx"_s);
        QFile text(path);
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("isto não é um certificado\n");
    } else if (file == u"ausente"_s) {
        path = m_files.filePath(u"nao-existe.pfx"_s);
    }

    // The shop's own A1 is installed first, so a refusal can be seen to leave it in place.
    LocalStore &store = m_backoffice->store();
    FiscalPanelController first;
    QVERIFY(test::run(first.installCertificate(m_shopA1, kPassword)).value.value_or(false));

    FiscalPanelController controller;
    const auto installed = test::run(controller.installCertificate(path, password));
    QVERIFY(installed.ok());
    QVERIFY(!controller.installing);
    if (error.isEmpty()) {
        QVERIFY(*installed.value);
        QVERIFY(controller.installError.isEmpty());
        QVERIFY(controller.certificate);
        QCOMPARE(controller.certificate->cnpj, unitCnpj());
        QVERIFY(controller.certificate->notAfter > QDateTime::currentDateTimeUtc());
    } else {
        QVERIFY(!*installed.value);
        QVERIFY2(controller.installError.contains(error), qPrintable(controller.installError));
        QVERIFY(!controller.certificate);
    }
    // What the store keeps is, in every case, the shop's certificate, and a new panel reads it.
    const auto kept = nfce::CertificateStore::installed(store);
    QVERIFY(kept);
    QCOMPARE(kept->cnpj(), unitCnpj());
    FiscalPanelController reader;
    QVERIFY(test::run(reader.loadCertificate()).ok());
    QVERIFY(reader.certificate);
    QCOMPARE(reader.certificate->cnpj, unitCnpj());
    QVERIFY(reader.certificateProblem.isEmpty());
    // The password never shows on the panel.
    QVERIFY(!reader.certificate->subject.contains(QString::fromLatin1(kPassword)));
}

void TestFiscalPanel::statusSaysWhatTheStateAnswered_data()
{
    QTest::addColumn<QString>("setup"); // "sim", "no certificate", "stopped"
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("start");

    QTest::newRow("in operation") << u"sim"_s << QStringList() << true << u"107 – "_s;
    QTest::newRow("108") << u"sim"_s << QStringList {u"--falha"_s, u"NFeStatusServico4:108"_s}
                         << false << u"Serviço indisponível: 108 – "_s;
    QTest::newRow("109") << u"sim"_s << QStringList {u"--falha"_s, u"NFeStatusServico4:109"_s}
                         << false << u"Serviço indisponível: 109 – "_s;
    QTest::newRow("connection dropped")
            << u"sim"_s << QStringList {u"--falha"_s, u"NFeStatusServico4:queda"_s} << false
            << u"Serviço indisponível (consultado às "_s;
    QTest::newRow("nobody listening")
            << u"stopped"_s << QStringList() << false << u"Serviço indisponível (consultado às "_s;
    QTest::newRow("no certificate")
            << u"no certificate"_s << QStringList() << false << u"Instale o certificado A1"_s;
    QTest::newRow("server not trusted") << u"untrusted"_s << QStringList() << false
                                        << u"O certificado do servidor da SEFAZ não confere"_s;
    // The state's clock 10 minutes ahead of this PC's: said after the answer.
    QTest::newRow("clock off") << u"sim"_s << QStringList {u"--relogio-deslocado-min"_s, u"10"_s}
                               << true << u"107 – "_s;
}

void TestFiscalPanel::statusSaysWhatTheStateAnswered()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, faults);
    QFETCH(bool, available);
    QFETCH(QString, start);

    if (setup == u"no certificate"_s) {
        // A fresh store has no certificate; the sign-in stays.
        QVERIFY(m_backoffice->freshStore());
    } else {
        FiscalPanelController installer;
        QVERIFY(test::run(installer.installCertificate(m_shopA1, kPassword)).value.value_or(false));
    }
    auto sim = std::make_unique<Sim>(m_simCertificates, faults);
    QVERIFY(!sim->url.isEmpty());
    const QString url = sim->url;
    if (setup == u"stopped"_s)
        sim.reset();

    Settings settings = Settings::current();
    settings.sefazUrl = url;
    settings.sefazCaFile = setup == u"untrusted"_s ? QString() : m_simCertificates + u"/ca.pem"_s;
    settings.sefazConnectTimeoutMs = 5000;
    settings.sefazDeadlineMs = 10000;
    const Settings before = Settings::current();
    Settings::setCurrent(settings);

    FiscalPanelController controller;
    QVERIFY(test::run(controller.queryStatus()).ok());
    Settings::setCurrent(before);
    QVERIFY(!controller.queryingStatus);
    QCOMPARE(controller.statusAvailable, available);
    QVERIFY2(controller.statusText.startsWith(start), qPrintable(controller.statusText));
    QCOMPARE(controller.statusText.contains(
                     u"O relógio deste computador está 10 min atrasado em relação ao da SEFAZ"_s),
             faults.contains(u"--relogio-deslocado-min"_s));
}

void TestFiscalPanel::queueHoldsContingencyNotesUntilTransmitted()
{
    // Only emissions issued offline and not yet authorised wait in the queue.
    const FiscalOperation waiting = put(7201, Kind::Emission, State::Sent, 9);
    put(7202, Kind::Emission, State::Sent, 1); // online, its answer awaited: not contingency
    put(7203, Kind::Emission, State::Authorised, 9); // transmitted, reporting next
    put(7204, Kind::Emission, State::Reported, 9);
    put(7205, Kind::Emission, State::Refused, 9);
    put(7206, Kind::Cancellation, State::Sent, 9);
    const FiscalOperation second = put(7207, Kind::Emission, State::Unresolved, 9,
                                       u"Rejeição 225: Falha no Schema XML"_s);

    FiscalPanelController controller;
    auto queue = controller.contingencyQueue();
    QCOMPARE(queue.size(), size_t(2));
    QCOMPARE(queue[0].saleId, 7201);
    QCOMPARE(queue[0].accessKey, waiting.accessKey);
    QCOMPARE(queue[1].saleId, 7207);
    QCOMPARE(queue[1].lastError, u"Rejeição 225: Falha no Schema XML"_s);
    QCOMPARE(queue[1].accessKey, second.accessKey);

    // Once the state has it, it leaves the queue; nothing else does.
    FiscalOperation done = *FiscalJournal::find(waiting.id);
    done.state = State::Authorised;
    FiscalJournal::write(done);
    queue = controller.contingencyQueue();
    QCOMPARE(queue.size(), size_t(1));
    QCOMPARE(queue[0].saleId, 7207);

    // "Transmitir agora" walks the journal and comes back; nothing is dropped from the queue
    // that the state has not taken.
    QVERIFY(test::run(controller.transmitNow()).ok());
    QVERIFY(!controller.transmitting);
    QVERIFY(FiscalJournal::find(second.id));
}

void TestFiscalPanel::queueTurnsRedFromTwelveHours_data()
{
    QTest::addColumn<qint64>("ageSeconds");
    QTest::addColumn<bool>("late");
    QTest::addColumn<QString>("ageText");

    QTest::newRow("just issued") << qint64(20) << false << u"menos de 1 min"_s;
    QTest::newRow("minutes") << qint64(25 * 60 + 10) << false << u"25 min"_s;
    QTest::newRow("hours") << qint64(3 * 3600 + 20 * 60) << false << u"3 h 20 min"_s;
    QTest::newRow("a minute before 12 h") << qint64(12 * 3600 - 60) << false << u"11 h 59 min"_s;
    QTest::newRow("12 h") << qint64(12 * 3600) << true << u"12 h"_s;
    QTest::newRow("23 h") << qint64(23 * 3600 + 5 * 60) << true << u"23 h 5 min"_s;
}

void TestFiscalPanel::queueTurnsRedFromTwelveHours()
{
    QFETCH(qint64, ageSeconds);
    QFETCH(bool, late);
    QFETCH(QString, ageText);

    const FiscalOperation op = put(7301, Kind::Emission, State::Sent, 9);
    FiscalPanelController controller(nullptr, [&] { return op.createdAt.addSecs(ageSeconds); });
    const auto queue = controller.contingencyQueue();
    QCOMPARE(queue.size(), size_t(1));
    QCOMPARE(queue[0].ageSeconds, ageSeconds);
    QCOMPARE(queue[0].late, late);
    QCOMPARE(FiscalPanelController::ageText(queue[0].ageSeconds), ageText);
}

void TestFiscalPanel::panelShowsTheCounterAndTheQueue()
{
    // A PC that emits NFC-e.
    const Settings before = Settings::current();
    Settings nfceCounter = before;
    nfceCounter.fiscalDocument = Settings::FiscalDocument::Nfce;
    Settings::setCurrent(nfceCounter);
    const auto restore = qScopeGuard([&] { Settings::setCurrent(before); });

    FiscalPanelController installer;
    QVERIFY(test::run(installer.installCertificate(m_shopA1, kPassword)).value.value_or(false));

    test::RecordingNavigation nav;
    SalesPage page(nav);
    page.resize(1280, 400);
    page.show();
    SalesController &sales = page.controller();
    QTRY_VERIFY(!sales.loading);

    // The panel's button closes the filter bar; the journal's indicator stands just before it.
    auto *button = page.findChild<QPushButton *>(u"fiscalPanelButton"_s);
    auto *indicator = page.findChild<QPushButton *>(u"journalIndicator"_s);
    QVERIFY(button && indicator);
    QVERIFY(button->isVisible());
    QCOMPARE(button->text(), u"Painel fiscal"_s);
    auto *bar = qobject_cast<QHBoxLayout *>(button->parentWidget()->layout());
    QVERIFY(bar);
    QCOMPARE(bar->indexOf(button), bar->count() - 1);
    QCOMPARE(bar->indexOf(indicator), bar->count() - 2);

    // Issued offline 12 h 40 min ago: past the panel's warning, before the state's limit.
    put(7401, Kind::Emission, State::Queued, 9,
        u"Sem comunicação com a SEFAZ; transmissão automática quando o serviço voltar."_s,
        12 * 3600 + 40 * 60);
    put(7402, Kind::Emission, State::Authorised, 1,
        u"Não sincronizado com o servidor; nova tentativa automática."_s);
    QTRY_COMPARE(indicator->text(), u"2 pendências fiscais"_s);
    QVERIFY(button->styleSheet().contains(u"#8A5A00"_s)); // the indicator's amber
    shoot(&page, u"fiscal-panel-button.png"_s);

    FiscalPanelDialog dialog(sales);
    dialog.resize(900, 840);
    dialog.show();
    auto text = [&](const char *name) {
        return labelText(dialog, name);
    };
    QCOMPARE(text("fiscalDocument"), u"NFC-e (modelo 65)"_s);
    QCOMPARE(text("fiscalSerie"), QString::number(Settings::current().nfceSerie));
    QCOMPARE(text("fiscalNextNumber"), QString::number(dialog.controller().nextNumber()));
    // The demo shop's regime and rates come from the back office; the groups wait for their day.
    QCOMPARE(text("ibsCbsRegime"), u"Simples Nacional (CRT 1) — back office"_s);
    QCOMPARE(text("ibsCbsRates"), u"IBS 0,0068 % (back office); CBS 0,6132 % (back office)"_s);
    QVERIFY(text("ibsCbsSince")
                    .startsWith(Settings::current().nfceIbsCbsSince.toString(u"dd/MM/yyyy"_s)));
    // The holder by its name, the CNPJ punctuated; the raw subject only in the tooltip.
    QTRY_COMPARE(text("certificateCnpj"), FiscalPanelController::formattedCnpj(unitCnpj()));
    QCOMPARE(text("certificateCnpj").size(), 18);
    QCOMPARE(text("certificateSubject"), u"LOJA DE TESTE"_s);
    QVERIFY(dialog.findChild<QLabel *>(u"certificateSubject"_s)->toolTip().contains(u"CN="_s));
    QVERIFY(!dialog.findChild<QWidget *>(u"satSection"_s)->isVisible());
    QVERIFY(text("certificateValidUntil").contains(u'/'));
    QVERIFY(text("fiscalJournalSummary").startsWith(u"2 operações fiscais pendentes · "_s));
    QCOMPARE(text("contingencySummary"),
             u"1 nota emitida em contingência aguarda transmissão à SEFAZ: transmita antes de 24 "
             u"horas da emissão."_s);

    auto *queue = dialog.findChild<QTableWidget *>(u"contingencyQueue"_s);
    QVERIFY(queue);
    QCOMPARE(queue->rowCount(), 1);
    QCOMPARE(queue->item(0, 0)->text(), u"7401"_s);
    QCOMPARE(queue->item(0, 1)->text().count(u' '), 10); // the key in eleven groups of four
    QCOMPARE(queue->item(0, 3)->text(), u"12 h 40 min"_s);
    QCOMPARE(queue->item(0, 0)->foreground().color(), QColor(u"#B3261E"_s));

    // "Consultar status" asks the stand-in with the installed certificate.
    Sim sim(m_simCertificates, {});
    QVERIFY(!sim.url.isEmpty());
    Settings settings = nfceCounter;
    settings.sefazUrl = sim.url;
    settings.sefazCaFile = m_simCertificates + u"/ca.pem"_s;
    Settings::setCurrent(settings);
    auto *query = dialog.findChild<QPushButton *>(u"sefazQueryStatus"_s);
    QVERIFY(query);
    query->click();
    QTRY_VERIFY_WITH_TIMEOUT(text("sefazStatus").startsWith(u"107 – "_s), 20000);
    Settings::setCurrent(nfceCounter);
    QVERIFY(query->isEnabled());

    // A refused install says why in the install dialog, which stays open.
    auto *install = dialog.findChild<QPushButton *>(u"certificateInstall"_s);
    QVERIFY(install);
    install->click();
    CertificateInstallDialog *installDialog = nullptr;
    QTRY_VERIFY((installDialog = dialog.findChild<CertificateInstallDialog *>()));
    installDialog->findChild<QLineEdit *>(u"certificatePath"_s)->setText(m_otherCompanyA1);
    installDialog->findChild<QLineEdit *>(u"certificatePassword"_s)
            ->setText(QString::fromLatin1(kPassword));
    installDialog->findChild<QPushButton *>(u"certificateInstallConfirm"_s)->click();
    auto *error = installDialog->findChild<QLabel *>(u"certificateInstallError"_s);
    QTRY_VERIFY(error->isVisible());
    QVERIFY(error->text().contains(u"não é da mesma empresa"_s));
    QCOMPARE(error->textFormat(), Qt::PlainText);
    shoot(installDialog, u"fiscal-panel-certificate.png"_s);
    installDialog->findChild<QPushButton *>(u"certificateInstallCancel"_s)->click();
    QTRY_VERIFY(!dialog.findChild<CertificateInstallDialog *>());
    QCOMPARE(text("certificateCnpj"), FiscalPanelController::formattedCnpj(unitCnpj()));

    shoot(&dialog, u"fiscal-panel.png"_s);
}

// "Transmitir agora" answers with a line, and the state's status is asked again after it: a red
// "Serviço indisponível" from before does not outlive a transmission that reached the state.
void TestFiscalPanel::transmissionSaysWhatItDidAndRefreshesTheStatus()
{
    const Settings before = Settings::current();
    const auto restore = qScopeGuard([&] { Settings::setCurrent(before); });
    FiscalPanelController installer;
    QVERIFY(test::run(installer.installCertificate(m_shopA1, kPassword)).value.value_or(false));

    // First nobody answers at the state's address.
    auto gone = std::make_unique<Sim>(m_simCertificates, QStringList());
    QVERIFY(!gone->url.isEmpty());
    Settings settings = before;
    settings.fiscalDocument = Settings::FiscalDocument::Nfce;
    settings.sefazUrl = gone->url;
    settings.sefazCaFile = m_simCertificates + u"/ca.pem"_s;
    settings.sefazConnectTimeoutMs = 5000;
    settings.sefazDeadlineMs = 10000;
    gone.reset();
    Settings::setCurrent(settings);

    test::RecordingNavigation nav;
    SalesController sales(nav);
    FiscalPanelDialog dialog(sales);
    dialog.show();
    auto *status = dialog.findChild<QLabel *>(u"sefazStatus"_s);
    auto *result = dialog.findChild<QLabel *>(u"contingencyResult"_s);
    QVERIFY(status && result);
    QVERIFY(!result->isVisible());
    dialog.findChild<QPushButton *>(u"sefazQueryStatus"_s)->click();
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(u"Serviço indisponível"_s), 20000);
    QVERIFY(status->styleSheet().contains(u"#B3261E"_s));

    // The state is back; the transmission finds nothing waiting and says so.
    Sim sim(m_simCertificates, {});
    QVERIFY(!sim.url.isEmpty());
    settings.sefazUrl = sim.url;
    Settings::setCurrent(settings);
    dialog.findChild<QPushButton *>(u"contingencyTransmit"_s)->click();
    QTRY_VERIFY_WITH_TIMEOUT(result->isVisible() && !dialog.controller().transmitting, 20000);
    QVERIFY2(result->text().startsWith(
                     u"Nenhuma nota aguardava transmissão; pendências verificadas (às "_s),
             qPrintable(result->text()));
    QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(u"107 – "_s), 20000);
    QVERIFY(status->styleSheet().contains(u"#1B6E20"_s));
}

void TestFiscalPanel::satPcShowsTheDeviceAndNoCertificate_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("inOperation");
    QTest::addColumn<QString>("start");
    QTest::newRow("in operation") << u"none"_s << true << u"08000 – SAT em operação"_s;
    QTest::newRow("windows-1252 answer") << u"cp1252"_s << true << u"08000 – SAT em operação"_s;
    QTest::newRow("disconnected") << u"disconnected"_s << false << u"08098 – SAT Desconectado"_s;
    QTest::newRow("no answer") << u"null"_s << false << u"Erro no SAT: o SAT não devolveu"_s;
}

// A PC that emits CF-e: the panel is about its SAT device (what ConsultarSAT says, the library
// the program loads, the last CF-e the journal has from it), and says nothing of certificates or
// of the state's services.
void TestFiscalPanel::satPcShowsTheDeviceAndNoCertificate()
{
    QFETCH(QString, fault);
    QFETCH(bool, inOperation);
    QFETCH(QString, start);
    test::SatShop shop(QStringLiteral(SAT_EMULATOR_LIBRARY));
    QVERIFY(shop.ok());
    QVERIFY(shop.configure(fault));
    const Settings before = Settings::current();
    const auto restore = qScopeGuard([&] { Settings::setCurrent(before); });
    Settings satCounter = before;
    satCounter.fiscalDocument = Settings::FiscalDocument::Sat;
    Settings::setCurrent(satCounter);

    // The device's last CF-e, and an older one: the panel names the newer.
    const QString key = u"35261208238299000129599000040190001230000015"_s;
    FiscalOperation older = FiscalJournal::start(Kind::Emission, 7500, m_backoffice->unitId());
    older.state = State::Reported;
    older.accessKey = u"35261208238299000129599000040190001220000010"_s;
    older.authorisedAt = QDateTime::currentDateTimeUtc().addSecs(-3600);
    FiscalJournal::write(older);
    FiscalOperation last = FiscalJournal::start(Kind::Emission, 7501, m_backoffice->unitId());
    last.state = State::Reported;
    last.accessKey = key;
    last.authorisedAt = QDateTime::currentDateTimeUtc();
    FiscalJournal::write(last);

    test::RecordingNavigation nav;
    SalesController sales(nav);
    FiscalPanelDialog dialog(sales);
    dialog.resize(900, 600);
    dialog.show();
    auto text = [&](const char *name) {
        return labelText(dialog, name);
    };
    QCOMPARE(text("fiscalDocument"), u"CF-e SAT"_s);
    for (const char *section : {"satSection", "certificateSection", "sefazSection"})
        QVERIFY2(dialog.findChild<QWidget *>(QString::fromLatin1(section)), section);
    QVERIFY(dialog.findChild<QWidget *>(u"satSection"_s)->isVisible());
    QVERIFY(!dialog.findChild<QWidget *>(u"certificateSection"_s)->isVisible());
    QVERIFY(!dialog.findChild<QWidget *>(u"sefazSection"_s)->isVisible());
    QVERIFY(!dialog.findChild<QLabel *>(u"fiscalSerie"_s)->isVisible());
    QVERIFY(!dialog.findChild<QPushButton *>(u"contingencyTransmit"_s)->isVisible());
    QCOMPARE(text("satLibrary"),
             QDir::toNativeSeparators(shop.path() + u"/dlls/"_s + test::satLibraryFile()));
    QCOMPARE(text("satLastCfe").left(23), u"nº 000123 · venda 7501 "_s);

    // The panel asks the device as it opens; "Consultar status" asks again.
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.controller().queryingSat, 20000);
    QVERIFY2(text("satStatus").startsWith(start), qPrintable(text("satStatus")));
    QVERIFY(text("satStatus").contains(u"(consultado às "_s));
    QCOMPARE(dialog.controller().satAvailable, inOperation);
    QVERIFY(dialog.findChild<QLabel *>(u"satStatus"_s)
                    ->styleSheet()
                    .contains(inOperation ? u"#1B6E20"_s : u"#B3261E"_s));
    QVERIFY(shop.configure(u"none"_s));
    dialog.findChild<QPushButton *>(u"satQueryStatus"_s)->click();
    QTRY_VERIFY_WITH_TIMEOUT(text("satStatus").startsWith(u"08000 – "_s), 20000);
}

void TestFiscalPanel::holderNameIsTheCommonName_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("holder");
    QTest::newRow("ICP-Brasil e-CNPJ")
            << u"CN=LOJA DE TESTE:61099008000141,OU=RFB e-CNPJ A1,O=ICP-Brasil,C=BR"_s
            << u"LOJA DE TESTE"_s;
    QTest::newRow("alphanumeric CNPJ")
            << u"CN=LOJA NOVA:12ABC34501DE35,O=ICP-Brasil"_s << u"LOJA NOVA"_s;
    QTest::newRow("escaped comma")
            << u"C=BR,CN=ACME\\, COMÉRCIO LTDA:61099008000141"_s << u"ACME, COMÉRCIO LTDA"_s;
    QTest::newRow("colon in the name") << u"CN=LOJA: UNIDADE 2,O=X"_s << u"LOJA: UNIDADE 2"_s;
    QTest::newRow("no CN") << u"O=Sem Nome,C=BR"_s << u"O=Sem Nome,C=BR"_s;
}

void TestFiscalPanel::holderNameIsTheCommonName()
{
    QFETCH(QString, subject);
    QFETCH(QString, holder);
    QCOMPARE(FiscalPanelController::holderName(subject), holder);
}

// The CNPJ's punctuation, the same for the alphanumeric ones; anything else stays as it is.
void TestFiscalPanel::cnpjIsPunctuatedLettersToo()
{
    const std::pair<QString, QString> cnpjs[] = {
            {u"61099008000141"_s, u"61.099.008/0001-41"_s},
            {u"12ABC34501DE35"_s, u"12.ABC.345/01DE-35"_s},
            {u"6109900800014"_s, u"6109900800014"_s},
            {u"61.099.008/0001-41"_s, u"61.099.008/0001-41"_s},
    };
    for (const auto &[cnpj, shown] : cnpjs)
        QCOMPARE(FiscalPanelController::formattedCnpj(cnpj), shown);
}

QTEST_MAIN(TestFiscalPanel)
#include "test_fiscal_panel.moc"
