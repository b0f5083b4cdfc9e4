// The NFC-e emission of the sales controller with every real part: the back-office simulator,
// the state's stand-in over mutual TLS (its certificates and the shop's A1 made by itself), the
// real SefazClient, the store and its journal, the archive folder and the capture printer.

#include "backoffice_server.h"
#include "controllers/sales_controller.h"
#include "escpos_render.h"
#include "models/store_value.h"
#include "models/unit.h"
#include "pages/sales_fixture.h"
#include "platform/local_store.h"
#include "sefaz_stand_in.h"
#include "services/io_service.h"
#include "services/journal/fiscal_journal.h"
#include "services/nfce/access_key.h"
#include "services/nfce/certificate_store.h"
#include "services/nfce/danfe_nfce.h"
#include "services/nfce/sefaz_client.h"
#include "services/settings.h"
#include "services/storage_service.h"
#include "support/coro.h"
#include "support/disk_full_at.h"
#include "support/print_capture.h"
#include "support/recording_navigation.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace balcor;
using namespace Qt::StringLiterals;
using State = FiscalOperation::State;
using Fate = FiscalOperation::NumberFate;

namespace {

// Both certificate sets are made with this one password, so installCertificate can open either
// without being told which it was given.
const QByteArray kPassword = "senha-do-a1";
// One string with its fields split by '|', handed to Settings::nfceAddress as it stands.
const QString kAddress = u"AVENIDA IBIRAPUERA|2907|MOEMA|3550308|SAO PAULO|04029-200"_s;
// The series of every sale these cases emit. The file name expected in refusedWithTheStateReason
// spells it out as "-5-", so the two must change together.
constexpr int kSerie = 5;

// The folder is asked for at each call, so a lookup follows whatever folder IoService uses at that
// moment.
QString archivePath(const QString &name)
{
    return IoService::_localPath() + u'/' + name;
}

// A file that cannot be opened gives an empty array, the same as an empty file. Callers find out
// through the comparison of contents that follows.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns what stands between the first open mark and the first close mark after it. In
// "<a>12</a>" the open mark is at 0, start is 3 and the close mark is at 5, so mid(3, 2) gives
// "12". Without the open mark the result is a null string.
QString between(const QString &text, const QString &open, const QString &close)
{
    const qsizetype from = text.indexOf(open);
    if (from < 0)
        return {};
    const qsizetype start = from + open.size();
    return text.mid(start, text.indexOf(close, start) - start);
}

// The QR codes a phone would read from the receipt's picture.
QStringList decodeQr(const QByteArray &escPos, QString *error)
{
    // zbarimg reads from a file, so the picture lives in a folder that is removed when this
    // function returns.
    QTemporaryDir dir;
    const QString png = dir.filePath(u"danfe.png"_s);
    if (!escpos::render(escPos).save(png)) {
        *error = u"the receipt could not be drawn"_s;
        return {};
    }
    QProcess zbar;
    // With --raw the program leaves out the symbology name it otherwise puts before the data, so
    // the output can be compared directly with the note's own text.
    zbar.start(u"zbarimg"_s, {u"--quiet"_s, u"--raw"_s, u"-Sbinary"_s, png});
    zbar.waitForFinished(30000);
    *error = QString::fromLocal8Bit(zbar.readAllStandardError());
    QByteArray out = zbar.readAllStandardOutput();
    // One final newline has to go before the split, or "a\n" would become two entries, the second
    // one empty.
    if (out.endsWith('\n'))
        out.chop(1);
    // Splitting an empty string gives a list of one empty string, so no output is answered with an
    // empty list instead.
    return out.isEmpty() ? QStringList() : QString::fromLatin1(out).split(u'\n');
}

} // namespace

class TestNfceFlow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void authorisedPrintedAndReported();
    void refusedWithTheStateReason();
    void answersOfTheStateIn2027_data();
    void answersOfTheStateIn2027();
    void missingRequirements_data();
    void missingRequirements();
    void unsupportedRegimeSpendsNoNumber_data();
    void unsupportedRegimeSpendsNoNumber();
    void contingencyIssuedThenTransmitted();
    void lostAnswerAuthorisedAfterContingencyIsSubstituted();
    void cancellationWithinThirtyMinutes();
    void cancellationRefusedAfterThirtyMinutes();
    void offlineNoteCancelledAfterItsAuthorisation();
    void numbersAfterEachEnding_data();
    void numbersAfterEachEnding();
    void olderRowsToVoidBecomeGaps();
    void newStoreSkipsTheNumbersTheArchiveRecords_data();
    void newStoreSkipsTheNumbersTheArchiveRecords();
    void newStoreRecoversFromTheArchive_data();
    void newStoreRecoversFromTheArchive();
    void archiveLookResumesAfterAFailedLookUp();
    void refusedBeforeANumberIsReserved_data();
    void refusedBeforeANumberIsReserved();
    void walkGoesOnPastAFailingRow();
    void failedWriteAfterTheAnswerIsNotNothingSent();
    void settingSelectsTheDocument_data();
    void settingSelectsTheDocument();

private:
    qint64 putSale();
    void emitSale(qint64 id);
    void pointAt(const QUrl &url);
    void installCertificate(const QString &dir);
    // Gives one "state/tpEmis" entry per operation, in the order ofSale lists them. A sale that
    // failed online and then went offline reads "refused/1", "queued/9". The kind is not shown, so
    // a cancellation looks the same as an emission.
    QStringList journal(qint64 saleId) const
    {
        QStringList states;
        for (const FiscalOperation &op : FiscalJournal::ofSale(saleId))
            states << FiscalOperation::stateName(op.state) + u'/' + QString::number(op.tpEmis);
        return states;
    }
    // Counts only the reports that reached the back office since init, because the server keeps
    // its list through the whole run. A sale reported twice would show here as 2.
    qsizetype newEmissions() const
    {
        return m_backoffice->server().emissions().size() - m_emissionsBefore;
    }

    // Declared ahead of the navigation and the controller, so it is destroyed after both of them.
    std::unique_ptr<test::SignedInBackoffice> m_backoffice;
    std::unique_ptr<test::RecordingNavigation> m_nav;
    // Built by emitSale with a reference to *m_nav. It stays alive after the emission so that a
    // case can look at selectedSale and go on to cancel it.
    std::unique_ptr<SalesController> m_controller;
    QTemporaryDir m_certificates;
    QTemporaryDir m_otherCertificates;
    std::unique_ptr<QTemporaryDir> m_state;
    std::unique_ptr<test::SefazStandIn> m_sefaz;
    // The unit as it was after signing in. Cases may store altered copies, and init puts this one
    // back.
    StoreValue m_unit;
    // The settings common to all cases. They are never in force themselves: pointAt copies them
    // and adds the addresses.
    Settings m_settings;
    QStringList m_cscOption;
    // Goes up with each putSale and is never set back, so no two cases share a sale id.
    qint64 m_nextSale = 950001;
    // The length of the server's emission list when the case began; newEmissions subtracts it.
    qsizetype m_emissionsBefore = 0;
};

void TestNfceFlow::initTestCase()
{
    m_backoffice = std::make_unique<test::SignedInBackoffice>();
    QVERIFY(m_backoffice->signIn());
    m_unit = m_backoffice->store().get(QString(StoreKey::unit));
    QVERIFY(!m_unit.isNothing());
    const Unit unit = *m_unit.asRecord<Unit>();
    const QString cnpj = unit.federalTaxId.value_or(QString()).remove(QRegularExpression(u"\\D"_s));
    QCOMPARE(cnpj.size(), 14);
    QVERIFY(test::SefazStandIn::makeCertificates(QStringLiteral(SEFAZ_SIM_EXE),
                                                 m_certificates.path(), cnpj, kPassword));
    QVERIFY(test::SefazStandIn::makeCertificates(QStringLiteral(SEFAZ_SIM_EXE),
                                                 m_otherCertificates.path(), u"11222333000181"_s,
                                                 kPassword));
    // The stand-in checks QR codes against the unit's CSC when it can.
    if (test::SefazStandIn::checksCsc(QStringLiteral(SEFAZ_SIM_EXE)))
        m_cscOption = {u"--csc"_s,
                       cnpj + u':' + QString::number(unit.cscId.value_or(0)) + u':'
                               + unit.cscToken.value_or(QString())};
    m_settings = Settings::current();
    m_settings.fiscalDocument = Settings::FiscalDocument::Nfce;
    m_settings.nfceAddress = kAddress;
    m_settings.nfceSerie = kSerie;
    // The layout before the IBS/CBS groups, whatever day the tests run: a note without the
    // group is what rule 1115 refuses, and the groups have tests of their own.
    m_settings.nfceIbsCbsSince = QDate(9999, 12, 31);
    m_settings.sefazCaFile = m_certificates.path() + u"/ca.pem"_s;
    m_settings.sefazConnectTimeoutMs = 3000;
    m_settings.sefazDeadlineMs = 5000;
}

void TestNfceFlow::init()
{
    m_controller.reset();
    m_nav = std::make_unique<test::RecordingNavigation>();
    // A recovery case that fails half way leaves its fault set on the server, and the next case's
    // reports would fail with it.
    m_backoffice->server().clearFaults();
    // Taken before the case emits anything, so newEmissions starts at 0.
    m_emissionsBefore = m_backoffice->server().emissions().size();
    m_backoffice->store().put(QString(StoreKey::unit), m_unit);
    m_backoffice->store().put(QString(StoreKey::unitId),
                              StoreValue::integer(m_backoffice->unitId()));
    installCertificate(m_certificates.path());
    // A state of its own for each case: what it holds is that case's alone.
    m_sefaz.reset();
    m_state = std::make_unique<QTemporaryDir>();
    m_sefaz = std::make_unique<test::SefazStandIn>(QStringLiteral(SEFAZ_SIM_EXE),
                                                   m_certificates.path(), m_state->path());
    pointAt(m_sefaz->start(m_cscOption));
}

void TestNfceFlow::cleanup()
{
    // Nothing of one case may linger into the next one's walks.
    m_controller.reset();
    m_sefaz->stop();
}

// The controller is released before the navigation it refers to, and the back office goes last
// because the others work against it.
void TestNfceFlow::cleanupTestCase()
{
    m_controller.reset();
    m_nav.reset();
    m_sefaz.reset();
    m_backoffice.reset();
}

void TestNfceFlow::pointAt(const QUrl &url)
{
    Settings settings = m_settings;
    settings.apiBaseUrl = Settings::current().apiBaseUrl;
    settings.sefazUrl = url.toString();
    Settings::setCurrent(settings);
}

// The certificate goes into the current store, so a case that replaces the store has to install it
// again.
void TestNfceFlow::installCertificate(const QString &dir)
{
    nfce::CertificateStore::install(m_backoffice->store(), readFile(dir + u"/a1.pfx"_s), kPassword);
}

// Makes a sale dated today for the signed-in unit, known to the back office only. Its id is new,
// so FiscalJournal::ofSale(id) is empty until the case emits it.
qint64 TestNfceFlow::putSale()
{
    const qint64 id = m_nextSale++;
    m_backoffice->server().putSale(
            test::saleJson(id, QDate::currentDate(), m_backoffice->unitId()));
    return id;
}

// Fetches the sale through the API and runs the emission to its end on a new controller. The final
// check says only that the call completed: a refused note and a missing requirement pass it too,
// so the cases judge the result by the notices and the journal.
void TestNfceFlow::emitSale(qint64 id)
{
    m_controller = std::make_unique<SalesController>(*m_nav);
    const auto fetched = test::run(ApiService::getSale(id));
    // Two checks in one: the request went through, and it brought a sale rather than a null
    // pointer.
    QVERIFY(fetched.ok() && *fetched.value);
    m_controller->selectedSale = *fetched.value;
    const auto outcome = test::run(m_controller->emitNfe(m_controller->detailsRefresh()));
    QVERIFY(outcome.ok());
}

void TestNfceFlow::authorisedPrintedAndReported()
{
    const qint64 id = putSale();
    // The jobs already captured, so that waitForJob can tell this receipt from those of earlier
    // cases.
    const QSet<QString> jobsBefore
            = test::PrintCapture::available() ? test::PrintCapture::jobs() : QSet<QString>();
    emitSale(id);
    QCOMPARE(m_nav->notices(),
             QStringList({u"Cupom Fiscal Emitido com sucesso"_s,
                          u"Cupom Fiscal Sincronizado com sucesso"_s}));

    // The state holds exactly the note the counter sent, under the reserved number.
    const QStringList held = m_sefaz->authorisedKeys();
    QCOMPARE(m_sefaz->sentNotes().size(), 1);
    // An entry of sentNotes reads "serie/number/key". Section 2 is the key, and sections 0 to 1,
    // such as "5/12", are compared further down with the number in the journal.
    const QString key = m_sefaz->sentNotes().first().section(u'/', 2);
    QVERIFY(held.contains(key));
    QVERIFY(nfce::AccessKey::isValid(key));
    const std::vector<FiscalOperation> ops = FiscalJournal::ofSale(id);
    QCOMPARE(ops.size(), size_t(1));
    const FiscalOperation &op = ops.front();
    QCOMPARE(op.state, State::Reported);
    QVERIFY(op.isNfce());
    QCOMPARE(op.accessKey, key);
    QCOMPARE(m_sefaz->sentNotes().first().section(u'/', 0, 1),
             QString::number(kSerie) + u'/' + op.invoiceNumber);

    // The sale carries the nfeProc; the archive holds it under the key.
    const Sale &sale = *m_controller->selectedSale;
    QCOMPARE(sale.accessKey.value_or(QString()), key);
    QVERIFY(sale.emissionAt);
    // Turned into UTF-8 bytes once, so that the archive file and the reported body can be compared
    // byte for byte with what the sale carries.
    const QByteArray nfeProc = sale.authorizationXml.value_or(QString()).toUtf8();
    QVERIFY(nfeProc.contains("<nfeProc"));
    QVERIFY(nfeProc.contains("<protNFe"));
    QCOMPARE(
            readFile(archivePath(u"sale_"_s + QString::number(id) + u"_nfce_"_s + key + u".xml"_s)),
            nfeProc);

    // One report with the NFC-e's key and document, the body the CF-e's has.
    QCOMPARE(newEmissions(), 1);
    // The last entry is this sale's, since the line above has established that exactly one report
    // came in during this case.
    const sim::Json body = m_backoffice->server().emissions().last().body;
    QCOMPARE(QString::fromStdString(body["access_key"].get<std::string>()), key);
    QCOMPARE(QString::fromStdString(body["authorization_xml"].get<std::string>()).toUtf8(),
             nfeProc);
    QCOMPARE(QString::fromStdString(body["invoice_number"].get<std::string>()), op.invoiceNumber);
    QCOMPARE(QString::fromStdString(body["invoice_serie"].get<std::string>()),
             QString::number(kSerie));

    // The DANFE went to the printer byte for byte, and its QR reads as the note's.
    if (!test::PrintCapture::available())
        QSKIP(test::PrintCapture::skipReason());
    // Printing may end after emitNfe has returned, so its notice is polled for. The printer checks
    // stand last: a machine without a capture printer has by then been through all the others.
    QTRY_COMPARE_WITH_TIMEOUT(m_nav->notices(true),
                              QStringList {u"Cupom Fiscal impresso com sucesso."_s}, 30000);
    // The receipt is built a second time from the same XML. The comparison holds only as long as
    // the same nfeProc always gives the same bytes.
    const QByteArray danfe = nfce::DanfeNfce::receipt(nfeProc);
    QString seen;
    QVERIFY2(test::PrintCapture::waitForJob(jobsBefore, danfe, &seen), qPrintable(seen));
    // The text is cut before its first accented letter, so the check does not depend on how the
    // receipt encodes accents.
    QVERIFY(danfe.contains("Protocolo de autoriza"));
    if (QStandardPaths::findExecutable(u"zbarimg"_s).isEmpty())
        QSKIP("zbarimg is not installed (package zbar-tools)");
    QString error;
    const QStringList decoded = decodeQr(danfe, &error);
    // The XML wraps the code's text in CDATA marks that are not part of the printed code, so they
    // are removed before comparing. A list of exactly one entry also shows that the receipt
    // carries no second code.
    QCOMPARE(decoded,
             QStringList {between(QString::fromUtf8(nfeProc), u"<qrCode>"_s, u"</qrCode>"_s)
                                  .remove(u"<![CDATA["_s)
                                  .remove(u"]]>"_s)});
    QVERIFY(decoded.front().contains(key));
}

void TestNfceFlow::refusedWithTheStateReason()
{
    // A state of the other environment refuses every note of this unit (252), after reading it.
    pointAt(m_sefaz->start(QStringList {u"--ambiente"_s, u"1"_s} + m_cscOption));
    const qint64 id = putSale();
    emitSale(id);
    const QStringList notices = m_nav->notices();
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.front().startsWith(u"Erro. NFC-e rejeitada pela SEFAZ: 252 - "_s),
             qPrintable(notices.front()));
    QVERIFY(m_sefaz->authorisedKeys().isEmpty());
    QCOMPARE(newEmissions(), 0);
    QVERIFY(!m_controller->emitting);
    QVERIFY(!m_controller->selectedSale->accessKey);

    // The state read a note with that number: in São Paulo it stays a gap, recorded in the
    // journal and the archive, never reused; the sale may go again.
    const std::vector<FiscalOperation> ops = FiscalJournal::ofSale(id);
    QCOMPARE(ops.size(), size_t(1));
    const FiscalOperation refused = ops.front();
    QCOMPARE(refused.state, State::Refused);
    QCOMPARE(refused.numberFate, Fate::Gap);
    QVERIFY2(refused.statusText().contains(u"salto na numeração"_s),
             qPrintable(refused.statusText()));
    QVERIFY(!FiscalJournal::blocksEmission(id));
    const std::vector<FiscalOperation> gaps = FiscalJournal::gaps();
    QVERIFY(std::any_of(gaps.cbegin(), gaps.cend(),
                        [&](const FiscalOperation &op) { return op.id == refused.id; }));
    const QByteArray record = readFile(archivePath(u"gap_sale_"_s + QString::number(id)
                                                   + u"_nfce_"_s + refused.accessKey + u".xml"_s));
    QVERIFY2(record.contains(QByteArray("<nNF>" + refused.invoiceNumber.toLatin1() + "</nNF>")),
             record.constData());
    QCOMPARE(FiscalJournal::nextNumber(kSerie), refused.number() + 1);

    // Fixed (here: the right state), the same sale is authorised under the next number.
    pointAt(m_sefaz->start(m_cscOption));
    m_nav = std::make_unique<test::RecordingNavigation>();
    emitSale(id);
    QCOMPARE(m_nav->notices().value(0), u"Cupom Fiscal Emitido com sucesso"_s);
    QCOMPARE(journal(id), QStringList({u"refused/1"_s, u"reported/1"_s}));
    const std::vector<FiscalOperation> after = FiscalJournal::ofSale(id);
    QCOMPARE(after.back().number(), refused.number() + 1);
    QCOMPARE(newEmissions(), 1);

    // The walks ask no voiding of the state (no request reached NFeInutilizacao4, which would
    // have answered 404): the gap stays as it is.
    test::run(FiscalJournal::reconcile(true));
    test::run(FiscalJournal::reconcile(true));
    QCOMPARE(FiscalJournal::find(refused.id)->numberFate, Fate::Gap);
    QVERIFY(m_sefaz->requests(u"NFeInutilizacao4"_s).isEmpty());
}

void TestNfceFlow::answersOfTheStateIn2027_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("faults");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<int>("cStat"); // of the protNFe kept; 0: none kept
    QTest::addColumn<bool>("trusted"); // the stand-in's CA in sefaz-ca
    QTest::newRow("17-digit protocol") << QStringList() << QByteArray()
                                       << u"Cupom Fiscal Emitido com sucesso"_s << 100 << true;
    QTest::newRow("authorised with alert")
            << QStringList() << QByteArray("NFeAutorizacao4:alerta\n")
            << u"Cupom Fiscal Emitido com sucesso. Alerta da SEFAZ: Alerta de teste: confira o "
               "cadastro do emitente"_s
            << 120 << true;
    QTest::newRow("four-digit refusal")
            << QStringList {u"--exigir-ibscbs"_s} << QByteArray()
            << u"Erro. NFC-e rejeitada pela SEFAZ: 1115 - Rejeicao: Grupo de informacoes do "
               "IBS/CBS nao informado"_s
            << 0 << true;
    // The state's clock 10 minutes ahead: the note is too old for it (704), and the clerk is
    // told why.
    QTest::newRow("clock behind the state's")
            << QStringList {u"--relogio-deslocado-min"_s, u"10"_s} << QByteArray()
            << u"Erro. NFC-e rejeitada pela SEFAZ: 704 - Rejeicao: NFC-e com Data-Hora de emissao "
               "atrasada. O relógio deste computador está 10 min atrasado em relação ao da SEFAZ; "
               "acerte a data e a hora deste computador."_s
            << 0 << true;
    // A server whose certificate does not verify: nothing is sent, and no offline note follows.
    QTest::newRow("server not trusted")
            << QStringList() << QByteArray()
            << u"Erro. O certificado do servidor da SEFAZ não confere: nada foi enviado. Confira "
               "o endereço (sefaz-url) e os certificados confiáveis (sefaz-ca)."_s
            << 0 << false;
}

void TestNfceFlow::answersOfTheStateIn2027()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, faults);
    QFETCH(QString, notice);
    QFETCH(int, cStat);
    QFETCH(bool, trusted);
    pointAt(m_sefaz->start(options + m_cscOption));
    if (!trusted) {
        Settings settings = Settings::current();
        settings.sefazCaFile.clear();
        Settings::setCurrent(settings);
    }
    if (!faults.isEmpty()) {
        QFile file(m_state->path() + u"/falhas"_s);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(faults) == faults.size());
    }
    const qint64 id = putSale();
    emitSale(id);
    QCOMPARE(m_nav->notices().value(0), notice);
    const std::vector<FiscalOperation> ops = FiscalJournal::ofSale(id);
    QCOMPARE(ops.size(), size_t(1));
    const FiscalOperation &op = ops.front();
    // Never taken for a lost answer: no offline note, one request (none past a server that
    // does not verify).
    QCOMPARE(m_sefaz->sentNotes().size(), trusted ? 1 : 0);
    QCOMPARE(op.tpEmis, 1);
    if (cStat == 0) {
        QCOMPARE(op.state, State::Refused);
        QVERIFY(m_sefaz->authorisedKeys().isEmpty());
        QCOMPARE(newEmissions(), 0);
        return;
    }
    QCOMPARE(op.state, State::Reported);
    QCOMPARE(newEmissions(), 1);
    // The protocol of 17 digits is kept, printed and reported as the state sent it.
    const QString nProt = nfce::SefazClient::protocolOf(op.authorisedDocument);
    QCOMPARE(nProt.size(), 17);
    QVERIFY(op.authorisedDocument.contains(
            QByteArray("<cStat>" + QByteArray::number(cStat) + "</cStat>")));
    const QByteArray danfe = nfce::DanfeNfce::receipt(op.authorisedDocument);
    QVERIFY(danfe.contains(QByteArray("Protocolo de autoriza")));
    QVERIFY(danfe.contains(nProt.toLatin1()));
}

// "missing" names what the case takes away, and "notice" is the part of the error message that
// must tell the clerk about it.
void TestNfceFlow::missingRequirements_data()
{
    QTest::addColumn<QString>("missing");
    QTest::addColumn<QString>("notice");
    QTest::newRow("CSC id") << u"cscId"_s << u"o CSC da unidade"_s;
    // This row sets the token to two blanks rather than removing it, so a token of blanks has to
    // count as missing.
    QTest::newRow("CSC token") << u"cscToken"_s << u"o CSC da unidade"_s;
    QTest::newRow("no certificate")
            << u"certificate"_s << u"nenhum certificado digital A1 está instalado"_s;
    QTest::newRow("certificate of another CNPJ")
            << u"other"_s << u"o certificado digital instalado não serve para esta unidade"_s;
}

void TestNfceFlow::missingRequirements()
{
    QFETCH(QString, missing);
    QFETCH(QString, notice);
    // A copy is altered, because m_unit must stay whole for init to put it back before the next
    // row.
    auto unit = std::make_shared<Unit>(*m_unit.asRecord<Unit>());
    if (missing == u"cscId"_s)
        unit->cscId.reset();
    else if (missing == u"cscToken"_s)
        unit->cscToken = u"  "_s;
    m_backoffice->store().put(QString(StoreKey::unit), StoreValue::record(unit));
    if (missing == u"certificate"_s) {
        // Empty values overwrite the certificate and password that init has just installed.
        m_backoffice->store().put(u"nfceCertificate"_s, StoreValue());
        m_backoffice->store().put(u"nfceCertificatePassword"_s, StoreValue());
    } else if (missing == u"other"_s) {
        installCertificate(m_otherCertificates.path());
    }
    // nextNumber only looks and reserves nothing, so calling it before and after shows whether the
    // refused attempt used up a number.
    const qint64 next = FiscalJournal::nextNumber(kSerie);
    const qint64 id = putSale();
    emitSale(id);

    const QStringList notices = m_nav->notices();
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.front().startsWith(u"Erro. A NFC-e não pode ser emitida: "_s),
             qPrintable(notices.front()));
    QVERIFY2(notices.front().contains(notice), qPrintable(notices.front()));
    // Nothing reserved, nothing sent.
    QVERIFY(FiscalJournal::ofSale(id).empty());
    QCOMPARE(FiscalJournal::nextNumber(kSerie), next);
    // Not a single request of any kind may have arrived: the requirements are checked before the
    // state is contacted.
    QVERIFY(m_sefaz->requests().isEmpty());
    QVERIFY(!m_controller->emitting);
}

void TestNfceFlow::unsupportedRegimeSpendsNoNumber_data()
{
    QTest::addColumn<qint64>("crt");
    QTest::addColumn<bool>("regular");
    QTest::addColumn<QString>("names");
    QTest::newRow("CRT 3") << qint64(3) << false << u"CRT 3 (Regime Normal)"_s;
    QTest::newRow("CRT 2") << qint64(2) << false << u"CRT 2"_s;
    QTest::newRow("Simples, IBS/CBS regular")
            << qint64(1) << true << u"regime regular do IBS/CBS"_s;
}

void TestNfceFlow::unsupportedRegimeSpendsNoNumber()
{
    QFETCH(qint64, crt);
    QFETCH(bool, regular);
    QFETCH(QString, names);
    auto unit = std::make_shared<Unit>(*m_unit.asRecord<Unit>());
    unit->crt = crt;
    unit->regimeRegularIbsCbs = regular;
    m_backoffice->store().put(QString(StoreKey::unit), StoreValue::record(unit));
    const qint64 next = FiscalJournal::nextNumber(kSerie);
    const qint64 id = putSale();
    emitSale(id);

    const QStringList notices = m_nav->notices();
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.front().startsWith(u"Erro. Esta versão não emite NFC-e"_s),
             qPrintable(notices.front()));
    QVERIFY2(notices.front().contains(names), qPrintable(notices.front()));
    QVERIFY(FiscalJournal::ofSale(id).empty());
    QCOMPARE(FiscalJournal::nextNumber(kSerie), next);
    QVERIFY(m_sefaz->requests().isEmpty());
    QVERIFY(!m_controller->emitting);
}

void TestNfceFlow::contingencyIssuedThenTransmitted()
{
    // Nothing listens where the state should be: the note is issued offline at once.
    m_sefaz->stop();
    const qint64 id = putSale();
    const QSet<QString> jobsBefore
            = test::PrintCapture::available() ? test::PrintCapture::jobs() : QSet<QString>();
    emitSale(id);
    // Said once the copies are printed, in the place of the ordinary notice.
    QCOMPARE(m_nav->notices(), QStringList());
    if (test::PrintCapture::available())
        QCOMPARE(m_nav->notices(true), QStringList {SalesController::contingencyNotice()});
    QCOMPARE(journal(id), QStringList({u"refused/1"_s, u"queued/9"_s}));
    const std::vector<FiscalOperation> ops = FiscalJournal::ofSale(id);
    const FiscalOperation &online = ops.front();
    const FiscalOperation &offline = ops.back();
    // The online number is never reused, not even offline: a gap.
    QCOMPARE(online.numberFate, Fate::Gap);
    QVERIFY(offline.number() != online.number());
    QCOMPARE(offline.accessKey.mid(34, 1), u"9"_s);
    const QString note = offline.document;
    QVERIFY(note.contains(u"<tpEmis>9</tpEmis>"_s));
    QVERIFY(note.contains(u"<xJust>Sem comunicação com a SEFAZ</xJust>"_s));
    QVERIFY(note.contains(u"<dhCont>"_s));

    // The sale shows its offline note; the back office learns of it once the state has it.
    const Sale &sale = *m_controller->selectedSale;
    QCOMPARE(sale.accessKey.value_or(QString()), offline.accessKey);
    QCOMPARE(newEmissions(), 0);
    const std::vector<FiscalJournal::QueuedNote> queue = FiscalJournal::contingencyQueue();
    QCOMPARE(queue.size(), size_t(1));
    QCOMPARE(queue.front().accessKey, offline.accessKey);
    QVERIFY(!queue.front().late);
    QVERIFY(!queue.front().rejected);
    QVERIFY(queue.front().ageSeconds < 600);

    // Printed in two copies, each saying it was issued offline.
    if (test::PrintCapture::available()) {
        const QByteArray copies = nfce::DanfeNfce::receipt(note.toUtf8());
        QVERIFY(copies.contains("Via Consumidor"));
        QVERIFY(copies.contains("Via Estabelecimento"));
        QCOMPARE(copies.count("EMITIDA EM CONTING"), 2);
        QString seen;
        QVERIFY2(test::PrintCapture::waitForJob(jobsBefore, copies, &seen), qPrintable(seen));
    }

    // The state is back: the walk transmits the queued note and reports it.
    pointAt(m_sefaz->start(m_cscOption));
    test::run(FiscalJournal::reconcile(true));
    QCOMPARE(m_sefaz->authorisedKeys(), QStringList {offline.accessKey});
    QCOMPARE(journal(id), QStringList({u"refused/1"_s, u"reported/9"_s}));
    QVERIFY(FiscalJournal::contingencyQueue().empty());
    QCOMPARE(newEmissions(), 1);
    const sim::Json body = m_backoffice->server().emissions().last().body;
    QCOMPARE(QString::fromStdString(body["access_key"].get<std::string>()), offline.accessKey);
    const QString document = QString::fromStdString(body["authorization_xml"].get<std::string>());
    QVERIFY(document.contains(u"<nfeProc"_s));
    QVERIFY(document.contains(u"<protNFe"_s));
    QVERIFY(QFile::exists(archivePath(u"sale_"_s + QString::number(id) + u"_nfce_"_s
                                      + offline.accessKey + u".xml"_s)));
    // A second walk changes nothing.
    test::run(FiscalJournal::reconcile(true));
    QCOMPARE(m_sefaz->sentNotes().size(), 1);
    QCOMPARE(newEmissions(), 1);
}

void TestNfceFlow::lostAnswerAuthorisedAfterContingencyIsSubstituted()
{
    // The state authorises but answers past the deadline, and cannot be asked either: the sale
    // goes offline while the online note may exist.
    pointAt(m_sefaz->start(QStringList {u"--falha"_s, u"NFeAutorizacao4:atraso"_s, u"--atraso-ms"_s,
                                        u"8000"_s, u"--falha"_s, u"NFeConsultaProtocolo4:queda"_s}
                           + m_cscOption));
    const qint64 id = putSale();
    emitSale(id);
    // The online operation stays "sent" here, unlike the "refused" of a connection that was never
    // made: the note left the program and its fate is open. That open state is what makes the next
    // walk ask about it.
    QCOMPARE(journal(id), QStringList({u"sent/1"_s, u"queued/9"_s}));
    const QString onlineKey = FiscalJournal::ofSale(id).front().accessKey;
    const QString offlineKey = FiscalJournal::ofSale(id).back().accessKey;
    QTRY_COMPARE_WITH_TIMEOUT(m_sefaz->authorisedKeys(), QStringList {onlineKey}, 15000);

    // Back to normal: the walk asks first, finds the online note authorised, transmits the offline
    // one, then cancels the online one by substitution.
    pointAt(m_sefaz->start(m_cscOption));
    test::run(FiscalJournal::reconcile(true));
    QCOMPARE(journal(id), QStringList({u"substituted/1"_s, u"reported/9"_s}));
    const FiscalOperation online = FiscalJournal::ofSale(id).front();
    // The cancelled online note keeps the key of the note that replaced it, which the event must
    // name as well.
    QCOMPARE(online.substituteKey, offlineKey);
    QVERIFY(!online.isOpen());
    QStringList both {onlineKey, offlineKey};
    // Both sides are compared in sorted order, so the check does not rest on which note was
    // authorised first.
    both.sort();
    QCOMPARE(m_sefaz->authorisedKeys(), both);
    // The state holds the substitution event, and the archive its procEventoNFe.
    QCOMPARE(m_sefaz->events(), QStringList {onlineKey + u"-110112-1.xml"_s});
    const QByteArray event = readFile(archivePath(u"cancel_sale_"_s + QString::number(id)
                                                  + u"_nfce_"_s + onlineKey + u".xml"_s));
    QVERIFY(event.contains("<procEventoNFe"));
    const QByteArray reference = "<chNFeRef>" + offlineKey.toLatin1() + "</chNFeRef>";
    QVERIFY(event.contains(reference));
    // The offline note still stands for the sale, so cancelling the online one must not open the
    // way to a third note.
    QVERIFY(FiscalJournal::blocksEmission(id));
    // A later walk changes nothing.
    test::run(FiscalJournal::reconcile(true));
    QCOMPARE(m_sefaz->events().size(), 1);
    // The back office has the sale once, with the offline note that the consumer holds.
    QCOMPARE(newEmissions(), 1);
    QCOMPARE(QString::fromStdString(m_backoffice->server()
                                            .emissions()
                                            .last()
                                            .body["access_key"]
                                            .get<std::string>()),
             offlineKey);
}

void TestNfceFlow::cancellationWithinThirtyMinutes()
{
    const qint64 id = putSale();
    emitSale(id);
    const SalePtr shown = m_controller->selectedSale;
    const QString key = shown->accessKey.value_or(QString());
    QVERIFY(shown->emissionAt);

    // "Cancelar Cupom" is offered for 30 minutes (the CF-e's 15 do not apply).
    const DateTime emitted = *shown->emissionAt;
    for (const auto &[minutes, offered] :
         {std::pair {20, true}, std::pair {29, true}, std::pair {31, false}}) {
        SalesController later(*m_nav, nullptr, [emitted, minutes = minutes] {
            return DateTime::fromQDateTime(emitted.toQDateTime().addSecs(minutes * 60));
        });
        later.selectedSale = shown;
        bool found = false;
        for (const SaleDetailsControl &control : later.saleDetailsButtons(later.detailsRefresh()))
            found = found || control.label == u"Cancelar Cupom"_s;
        QVERIFY2(found == offered, qPrintable(QString::number(minutes)));
    }

    m_nav->calls.clear();
    const qsizetype cancellationsBefore = m_backoffice->server().cancellations().size();
    const auto cancelled
            = test::run(m_controller->confirmCancellation(shown, u"Cliente desistiu da compra"_s));
    QVERIFY(cancelled.ok());
    QVERIFY(*cancelled.value);
    QCOMPARE(m_nav->notices(), QStringList {u"Cupom cancelado."_s});
    QVERIFY(shown->canceledAt);
    QCOMPARE(shown->reason, u"Cliente desistiu da compra"_s);

    // The state registered 110111 with the clerk's reason; the archive and the back office have
    // the event.
    QCOMPARE(m_sefaz->events(), QStringList {key + u"-110111-1.xml"_s});
    const QString name = u"cancel_sale_"_s + QString::number(id) + u"_nfce_"_s + key + u".xml"_s;
    QTRY_VERIFY(QFile::exists(archivePath(name)));
    const QByteArray event = readFile(archivePath(name));
    QVERIFY(event.contains("<procEventoNFe"));
    QVERIFY(event.contains("<xJust>Cliente desistiu da compra</xJust>"));
    QTRY_COMPARE(m_backoffice->server().cancellations().size(), cancellationsBefore + 1);
    const sim::Json body = m_backoffice->server().cancellations().last().body;
    QCOMPARE(QString::fromStdString(body["cancel_xml"].get<std::string>()).toUtf8(), event);
    QTRY_COMPARE(journal(id), QStringList({u"reported/1"_s, u"reported/1"_s}));
}

// Only the state's clock is moved, while the controller still sees a fresh note. The request
// therefore goes out, and the refusal is the state's own, at 40 minutes against a limit of 30.
void TestNfceFlow::cancellationRefusedAfterThirtyMinutes()
{
    const qint64 id = putSale();
    emitSale(id);
    const SalePtr shown = m_controller->selectedSale;
    // The state's clock 40 minutes on: it refuses the cancellation (501).
    pointAt(m_sefaz->start(QStringList {u"--relogio-deslocado-min"_s, u"40"_s} + m_cscOption));
    m_nav->calls.clear();
    const auto cancelled
            = test::run(m_controller->confirmCancellation(shown, u"Cliente desistiu da compra"_s));
    QVERIFY(cancelled.ok());
    // A refused cancellation is a completed call with the answer false, not a failed call; the
    // clerk learns the reason from the notice.
    QVERIFY(!*cancelled.value);
    const QStringList notices = m_nav->notices();
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.front().startsWith(u"Erro. A SEFAZ recusou o cancelamento: 501"_s),
             qPrintable(notices.front()));
    QVERIFY(!shown->canceledAt);
    QVERIFY(m_sefaz->events().isEmpty());
    // The refusal closes the cancellation alone. The emission keeps "reported", so the note still
    // stands.
    QCOMPARE(journal(id), QStringList({u"reported/1"_s, u"refused/1"_s}));
}

// Cancels a note the state has never seen. The state can register a cancellation only for a note
// it holds, so both must wait in the journal and go out in that order.
void TestNfceFlow::offlineNoteCancelledAfterItsAuthorisation()
{
    m_sefaz->stop();
    const qint64 id = putSale();
    emitSale(id);
    const SalePtr shown = m_controller->selectedSale;
    const QString key = shown->accessKey.value_or(QString());
    QCOMPARE(journal(id), QStringList({u"refused/1"_s, u"queued/9"_s}));

    const auto cancelled
            = test::run(m_controller->confirmCancellation(shown, u"Cliente desistiu da compra"_s));
    QVERIFY(cancelled.ok());
    // The cancellation counts as done for the clerk although it is only queued.
    QVERIFY(*cancelled.value);
    // The cancellation joins the queue with tpEmis 1, although the note it cancels was issued with
    // 9.
    QCOMPARE(journal(id), QStringList({u"refused/1"_s, u"queued/9"_s, u"queued/1"_s}));

    // The state is back: the note first, then its cancellation, both reported.
    const qsizetype cancellationsBefore = m_backoffice->server().cancellations().size();
    pointAt(m_sefaz->start(m_cscOption));
    test::run(FiscalJournal::reconcile(true));
    QCOMPARE(m_sefaz->authorisedKeys(), QStringList {key});
    QCOMPARE(m_sefaz->events(), QStringList {key + u"-110111-1.xml"_s});
    QTRY_COMPARE(journal(id), QStringList({u"refused/1"_s, u"reported/9"_s, u"reported/1"_s}));
    QCOMPARE(newEmissions(), 1);
    QCOMPARE(m_backoffice->server().cancellations().size(), cancellationsBefore + 1);
}

void TestNfceFlow::olderRowsToVoidBecomeGaps()
{
    // A row an older version left to be voided, as its store holds it.
    FiscalOperation old
            = FiscalJournal::start(FiscalOperation::Kind::Emission, 424242, m_backoffice->unitId());
    QVERIFY(test::run(FiscalJournal::reserveNumber(old, 880)).ok());
    old.state = State::Refused;
    old.numberFate = Fate::ToVoid;
    old.accessKey = u"3527016109900800014165880"_s
            + QString::number(old.number()).rightJustified(9, u'0') + u"1123456780"_s;
    old.lastError = u"A SEFAZ recusou a NFC-e; o número será inutilizado."_s;
    FiscalJournal::write(old);
    QCOMPARE(FiscalOperation::fromBytes(old.toBytes()).numberFate, Fate::ToVoid);

    test::run(FiscalJournal::reconcile(true));
    const std::optional<FiscalOperation> now = FiscalJournal::find(old.id);
    QVERIFY(now);
    QCOMPARE(now->numberFate, Fate::Gap);
    QCOMPARE(now->state, State::Refused);
    QVERIFY2(now->lastError.contains(u"não será usado de novo"_s), qPrintable(now->lastError));
    QVERIFY(m_sefaz->requests(u"NFeInutilizacao4"_s).isEmpty());
    QVERIFY(QFile::exists(archivePath(u"gap_sale_424242_nfce_"_s + old.accessKey + u".xml"_s)));
    // Never handed out again.
    QCOMPARE(FiscalJournal::nextNumber(880), old.number() + 1);
}

void TestNfceFlow::newStoreSkipsTheNumbersTheArchiveRecords_data()
{
    QTest::addColumn<int>("serie");
    QTest::addColumn<QString>("name");
    // What older versions wrote when the state voided a number.
    QTest::newRow("voided by an older version") << 871 << u"void_serie_871_4410_nfce.xml"_s;
    QTest::newRow("a gap")
            << 872 << u"gap_sale_424243_nfce_35270161099008000141658720000044101123456780.xml"_s;
}

// A store that was lost takes its numbers from the archive: a number recorded there as voided
// or as a gap is never handed out again.
void TestNfceFlow::newStoreSkipsTheNumbersTheArchiveRecords()
{
    QFETCH(int, serie);
    QFETCH(QString, name);
    QVERIFY(IoService::write(name, QByteArray("<registro/>")));
    QVERIFY(m_backoffice->freshStore());
    m_backoffice->store().put(QString(StoreKey::unit), m_unit);
    QCOMPARE(FiscalJournal::nextNumber(serie), qint64(4411));
}

void TestNfceFlow::numbersAfterEachEnding_data()
{
    QTest::addColumn<int>("ending");
    QTest::addColumn<bool>("reused");
    QTest::newRow("never sent (a crash before the post)") << int(State::Prepared) << true;
    QTest::newRow("refused before the note was read") << int(Fate::Free) + 100 << true;
    QTest::newRow("refused after the note was read") << int(Fate::Gap) + 100 << false;
    QTest::newRow("left to void by an older version") << int(Fate::ToVoid) + 100 << false;
    QTest::newRow("sent, no answer") << int(State::Sent) << false;
    QTest::newRow("offline, queued") << int(State::Queued) << false;
}

// Gives a first operation a number, brings it to the ending under test, and then sees which
// numbers the next two reservations in the same series get.
void TestNfceFlow::numbersAfterEachEnding()
{
    QFETCH(int, ending);
    QFETCH(bool, reused);
    // A series of its own, so that other cases' notes do not interfere.
    static int serie = 900;
    // The counter is static, so it goes on from row to row: the first row uses series 901, the
    // second 902, and so on. None of them meets the series 5 of the emitted sales.
    ++serie;
    FiscalOperation first = FiscalJournal::start(FiscalOperation::Kind::Emission, 1, 1);
    QVERIFY(test::run(FiscalJournal::reserveNumber(first, serie)).ok());
    const qint64 number = first.number();
    // The test takes the 100 off again to get the fate back, so Fate::Free + 100 becomes
    // Fate::Free.
    if (ending >= 100) {
        first.state = State::Refused;
        first.numberFate = Fate(ending - 100);
        FiscalJournal::write(first);
    } else if (ending != int(State::Prepared)) {
        first.state = State(ending);
        // Only an offline note is queued here, so that state goes with tpEmis 9 and the others
        // with 1, as in the journals of the emission cases.
        first.tpEmis = first.state == State::Queued ? 9 : 1;
        FiscalJournal::write(first);
    } else {
        // What the walk after a restart makes of an operation that never left the program.
        test::run(FiscalJournal::reconcile(true));
        // Read again by its id, because the walk changes the journal and not the local copy in
        // "first".
        QCOMPARE(FiscalJournal::find(first.id)->state, State::Refused);
    }
    FiscalOperation second = FiscalJournal::start(FiscalOperation::Kind::Emission, 2, 1);
    QVERIFY(test::run(FiscalJournal::reserveNumber(second, serie)).ok());
    // A number may return only if no note under it can have been read by the state. Once the note
    // was sent, read or handed over offline, the next sale moves on.
    QCOMPARE(second.number() == number, reused);
    if (!reused)
        QCOMPARE(second.number(), number + 1);
    // Never twice: a third reservation takes neither.
    FiscalOperation third = FiscalJournal::start(FiscalOperation::Kind::Emission, 3, 1);
    QVERIFY(test::run(FiscalJournal::reserveNumber(third, serie)).ok());
    // Holds for the reused rows too: a free number is given back once, to the second operation,
    // and is then taken again.
    QVERIFY(third.number() != second.number());
    QVERIFY(third.number() != number);
    // Written before reserveNumber returned.
    QCOMPARE(FiscalJournal::find(third.id)->invoiceNumber, third.invoiceNumber);
    // The second and third operations are closed as reported, so the walks of later cases find
    // nothing to do for them.
    second.state = State::Reported;
    FiscalJournal::write(second);
    third.state = State::Reported;
    FiscalJournal::write(third);
}

// "before" says how far the sale got when the store was lost. "recovered" lists what the new
// journal should hold, written as kind:state/tpEmis.
void TestNfceFlow::newStoreRecoversFromTheArchive_data()
{
    QTest::addColumn<QString>("before");
    // What the new store's first walk leaves in the journal, awaiting confirmation.
    QTest::addColumn<QStringList>("recovered");
    QTest::newRow("authorised, not reported")
            << u"unreported"_s << QStringList {u"emission:authorised/1"_s};
    QTest::newRow("cancelled, cancellation not reported")
            << u"cancellation-unreported"_s << QStringList {u"cancellation:authorised/1"_s};
    // Transmitted by that very walk: the state's 24 hours do not wait for the clerk.
    QTest::newRow("offline, queued, never transmitted")
            << u"offline"_s << QStringList {u"emission:authorised/9"_s};
    // The back office already has this sale in full, so there is nothing for the clerk to confirm.
    QTest::newRow("known to the back office") << u"reported"_s << QStringList();
}

// The store is lost (damaged, or its key) with the sale at some point of its NFC-e; a new store
// finds what the back office lacks in the archive and holds it for the clerk's confirmation.
void TestNfceFlow::newStoreRecoversFromTheArchive()
{
    QFETCH(QString, before);
    QFETCH(QStringList, recovered);
    const qint64 id = putSale();
    // The back office answers the report with a 500, so the note is authorised at the state and
    // archived but stays unreported.
    if (before == u"unreported"_s)
        QVERIFY(m_backoffice->server().setFault(
                sim::Endpoint::Cfe, sim::Fault::messages(500, sim::Json::array({"Erro interno"}))));
    // Stopped before the emission, so the sale goes straight to an offline note in the queue.
    if (before == u"offline"_s)
        m_sefaz->stop();
    emitSale(id);
    // Kept in a local variable, because the controller and the journal that know it are both gone
    // later in the case.
    const QString key = m_controller->selectedSale->accessKey.value_or(QString());
    QVERIFY(nfce::AccessKey::isValid(key));
    if (before == u"cancellation-unreported"_s) {
        // Set only after the emission was reported, so the cancellation's report is the one that
        // fails.
        QVERIFY(m_backoffice->server().setFault(
                sim::Endpoint::Cancel,
                sim::Fault::messages(500, sim::Json::array({"Erro interno"}))));
        const auto cancelled = test::run(m_controller->confirmCancellation(
                m_controller->selectedSale, u"Cliente desistiu da compra"_s));
        QVERIFY(cancelled.ok() && *cancelled.value);
        // The report that failed has been written down.
        QTRY_VERIFY(FiscalJournal::ofSale(id).back().reportAttempts > 0);
    }
    if (before == u"offline"_s) {
        // The signed note reached the archive before it was printed: the store's only copy.
        const FiscalOperation offline = FiscalJournal::ofSale(id).back();
        QCOMPARE(offline.state, State::Queued);
        QCOMPARE(readFile(archivePath(FiscalJournal::offlineArchiveName(offline))),
                 offline.document.toUtf8());
    }
    // A sale that went offline has used two numbers, so the highest over all its operations is the
    // one the new store must pass.
    qint64 highest = 0;
    for (const FiscalOperation &op : FiscalJournal::ofSale(id))
        highest = std::max(highest, op.number());
    QVERIFY(highest > 0);
    m_controller.reset();
    // The faults have done their part. Left in place they would make the confirmation at the end
    // fail as well.
    m_backoffice->server().clearFaults();
    const qsizetype emissionsBefore = m_backoffice->server().emissions().size();
    const qsizetype cancellationsBefore = m_backoffice->server().cancellations().size();

    // The unit and the certificate were in the lost store, so they are put into the new one before
    // any walk needs them.
    QVERIFY(m_backoffice->freshStore());
    installCertificate(m_certificates.path());
    m_backoffice->store().put(QString(StoreKey::unit), m_unit);
    QVERIFY(FiscalJournal::ofSale(id).empty());
    // No number the archive shows used is handed out again.
    QVERIFY(FiscalJournal::nextNumber(kSerie) > highest);
    // The state has to be back before the first walk, since that walk is expected to transmit the
    // queued note.
    if (before == u"offline"_s)
        pointAt(m_sefaz->start(m_cscOption));
    QVERIFY(test::run(FiscalJournal::reconcile()).ok());

    // Like journal(), but with the kind in front, as a recovered cancellation must be told from a
    // recovered emission. It reads the journal anew at each call.
    const auto listed = [id] {
        QStringList ops;
        for (const FiscalOperation &op : FiscalJournal::ofSale(id))
            ops << FiscalOperation::kindName(op.kind) + u':' + FiscalOperation::stateName(op.state)
                            + u'/' + QString::number(op.tpEmis);
        return ops;
    };
    QCOMPARE(listed(), recovered);
    // Nothing else the archive holds is listed: the back office knows the other cases' sales, and
    // a note cancelled by substitution never stood for its sale.
    QCOMPARE(FiscalJournal::all().size(), size_t(recovered.size()));
    for (const FiscalOperation &op : FiscalJournal::ofSale(id)) {
        // Every recovered operation is held back by this flag; the unchanged counts below show
        // that it works.
        QVERIFY(op.awaitingConfirmation);
        QVERIFY(op.isNfce());
        QCOMPARE(op.accessKey, key);
    }
    if (before == u"offline"_s) {
        QVERIFY(m_sefaz->authorisedKeys().contains(key));
        QVERIFY(FiscalJournal::contingencyQueue().empty());
    }
    QVERIFY(FiscalJournal::nextNumber(kSerie) > highest);
    // Nothing reaches the back office before a person confirms.
    QCOMPARE(m_backoffice->server().emissions().size(), emissionsBefore);
    QCOMPARE(m_backoffice->server().cancellations().size(), cancellationsBefore);

    // Confirming sends the reports that were held back, after which each recovered operation ends
    // as reported like any other.
    QVERIFY(test::run(FiscalJournal::confirmRecovered()).ok());
    for (const FiscalOperation &op : FiscalJournal::ofSale(id))
        QCOMPARE(op.state, State::Reported);
    // Asks the server for the sale itself, so the check covers what the back office now holds and
    // not only what was sent to it.
    const sim::Json sale = m_backoffice->server().sale(id);
    QCOMPARE(QString::fromStdString(sale["access_key"].get<std::string>()), key);
    if (before == u"cancellation-unreported"_s)
        QVERIFY(!sale["canceled_at"].is_null());
    // The archive is looked through once per store.
    QVERIFY(test::run(FiscalJournal::reconcile()).ok());
    // The second walk must not bring back what has been confirmed, or the clerk would be asked
    // about the same sale again.
    QCOMPARE(listed().size(), recovered.size());
}

// Two offline notes of a lost store; the new store's first look-up of the back office fails once.
// The document found in the same pass is in the journal, and the look still resumes until the
// other one was checked too.
void TestNfceFlow::archiveLookResumesAfterAFailedLookUp()
{
    m_sefaz->stop();
    const qint64 first = putSale();
    const qint64 second = putSale();
    emitSale(first);
    emitSale(second);
    QCOMPARE(journal(first).value(1), u"queued/9"_s);
    QCOMPARE(journal(second).value(1), u"queued/9"_s);
    m_controller.reset();

    QVERIFY(m_backoffice->freshStore());
    installCertificate(m_certificates.path());
    m_backoffice->store().put(QString(StoreKey::unit), m_unit);
    pointAt(m_sefaz->start(m_cscOption));
    QVERIFY(m_backoffice->server().setFault(
            sim::Endpoint::Sale, sim::Fault::messages(503, sim::Json::array({"Fora"})).once()));
    QVERIFY(test::run(FiscalJournal::reconcile()).ok());
    QCOMPARE(FiscalJournal::all().size(), size_t(1));

    // The next walk checks what the first could not, and only that.
    QVERIFY(test::run(FiscalJournal::reconcile()).ok());
    QCOMPARE(journal(first), QStringList {u"authorised/9"_s});
    QCOMPARE(journal(second), QStringList {u"authorised/9"_s});
    QCOMPARE(FiscalJournal::all().size(), size_t(2));
    QCOMPARE(m_sefaz->authorisedKeys().size(), 2);
    // Done: later walks look no more.
    QVERIFY(test::run(FiscalJournal::reconcile()).ok());
    QCOMPARE(FiscalJournal::all().size(), size_t(2));
}

void TestNfceFlow::refusedBeforeANumberIsReserved_data()
{
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<QString>("qty");
    QTest::addColumn<QString>("price");
    QTest::addColumn<QString>("notice");
    const QString pastTheSchema = u"acima de 13 dígitos inteiros"_s;
    QTest::newRow("sefaz-ca pointing nowhere") << u"/nao/existe/ca.pem"_s << u"1.0"_s << u"10.00"_s
                                               << u"A conexão com a SEFAZ não pôde ser preparada"_s;
    QTest::newRow("an item past 13 integer digits")
            << QString() << u"1000000"_s << u"10000000.00"_s << pastTheSchema;
    QTest::newRow("quantity times price past 2^63 hundredths")
            << QString() << u"9999999999"_s << u"9999999999.00"_s << pastTheSchema;
}

// What fails without the state fails before a number is reserved: no row, no number taken,
// nothing sent.
void TestNfceFlow::refusedBeforeANumberIsReserved()
{
    QFETCH(QString, caFile);
    QFETCH(QString, qty);
    QFETCH(QString, price);
    QFETCH(QString, notice);
    if (!caFile.isEmpty()) {
        Settings settings = Settings::current();
        settings.sefazCaFile = caFile;
        Settings::setCurrent(settings);
    }
    const qint64 id = m_nextSale++;
    sim::Json sale = test::saleJson(id, QDate::currentDate(), m_backoffice->unitId());
    sale["sale_items"][0]["qty"] = qty.toStdString();
    sale["sale_items"][0]["price"] = price.toStdString();
    m_backoffice->server().putSale(sale);
    const qint64 next = FiscalJournal::nextNumber(kSerie);
    emitSale(id);
    const QStringList notices = m_nav->notices();
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.front().startsWith(u"Erro. "_s) && notices.front().contains(notice),
             qPrintable(notices.front()));
    QVERIFY(FiscalJournal::ofSale(id).empty());
    QCOMPARE(FiscalJournal::nextNumber(kSerie), next);
    QVERIFY(m_sefaz->requests().isEmpty());
    QCOMPARE(newEmissions(), 0);
    QVERIFY(!m_controller->emitting);
}

// A row that cannot be walked (here the state's CA file went missing after an offline note was
// queued) says so, and the walk goes on to the reports of the others.
void TestNfceFlow::walkGoesOnPastAFailingRow()
{
    m_sefaz->stop();
    const qint64 offline = putSale();
    emitSale(offline);
    QCOMPARE(journal(offline).value(1), u"queued/9"_s);
    pointAt(m_sefaz->start(m_cscOption));
    QVERIFY(m_backoffice->server().setFault(
            sim::Endpoint::Cfe, sim::Fault::messages(500, sim::Json::array({"Erro interno"}))));
    const qint64 unreported = putSale();
    emitSale(unreported);
    QCOMPARE(journal(unreported), QStringList {u"authorised/1"_s});
    m_backoffice->server().clearFaults();

    Settings settings = Settings::current();
    settings.sefazCaFile = u"/nao/existe/ca.pem"_s;
    Settings::setCurrent(settings);
    QVERIFY(test::run(FiscalJournal::reconcile(true)).ok());
    const FiscalOperation queued = FiscalJournal::ofSale(offline).back();
    QCOMPARE(queued.state, State::Queued);
    QVERIFY2(queued.lastError.startsWith(u"Erro ao verificar esta operação: "_s),
             qPrintable(queued.lastError));
    QCOMPARE(journal(unreported), QStringList {u"reported/1"_s});
}

// The state authorised the note, and the write of its answer failed (a full disk): the clerk is
// never told that nothing was sent, and the walk finds the note at the state afterwards.
void TestNfceFlow::failedWriteAfterTheAnswerIsNotNothingSent()
{
    const qint64 id = putSale();
    {
        const test::DiskFullAt full(m_backoffice->store(), "nfce:enviada");
        emitSale(id);
    }
    const QStringList notices = m_nav->notices();
    QCOMPARE(notices.size(), 1);
    QVERIFY2(!notices.front().contains(u"nada foi enviado"_s)
                     && notices.front().contains(u"foi enviada à SEFAZ"_s),
             qPrintable(notices.front()));
    QCOMPARE(m_sefaz->authorisedKeys().size(), 1);
    QCOMPARE(journal(id), QStringList {u"sent/1"_s});

    QVERIFY(test::run(FiscalJournal::reconcile(true)).ok());
    QCOMPARE(journal(id), QStringList {u"reported/1"_s});
    const QList<sim::Report> reports = m_backoffice->server().emissions();
    QCOMPARE(std::count_if(reports.cbegin(), reports.cend(),
                           [id](const sim::Report &r) { return r.saleId == id; }),
             1);
    QVERIFY(m_sefaz->authorisedKeys().contains(FiscalJournal::ofSale(id).front().accessKey));
}

void TestNfceFlow::settingSelectsTheDocument_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("document");
    QTest::addColumn<bool>("accepted");
    // A null string stands for no argument at all, so this row shows the default.
    QTest::newRow("default") << QString() << int(Settings::FiscalDocument::Sat) << true;
    QTest::newRow("sat") << u"sat"_s << int(Settings::FiscalDocument::Sat) << true;
    QTest::newRow("nfce") << u"nfce"_s << int(Settings::FiscalDocument::Nfce) << true;
    // Blanks around the value and the case of its letters are ignored.
    QTest::newRow("NFCe, blanks") << u" NFCE "_s << int(Settings::FiscalDocument::Nfce) << true;
    // The 0 is only a filler: loading throws for this value, so the document column is not
    // compared.
    QTest::newRow("other") << u"nfe"_s << 0 << false;
}

void TestNfceFlow::settingSelectsTheDocument()
{
    QFETCH(QString, value);
    QFETCH(int, document);
    QFETCH(bool, accepted);
    // The first entry takes the place of the program's name, as in a real argument list.
    QStringList arguments {u"balcor-emissor"_s};
    if (!value.isNull())
        arguments << u"--documento-fiscal="_s + value;
    try {
        const Settings settings = Settings::load(arguments, QString());
        // Reached only when load did not throw, so a value that should be refused fails here.
        QVERIFY(accepted);
        QCOMPARE(int(settings.fiscalDocument), document);
    } catch (const SettingsError &e) {
        QVERIFY2(!accepted, e.what());
        // The message has to name the option, so that whoever set the value can see which one is
        // wrong.
        QVERIFY(QByteArray(e.what()).contains("documento-fiscal"));
    }
}

// Makes the program's main and runs the private slots. The moc file included below is needed
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestNfceFlow)
#include "test_nfce_flow.moc"
