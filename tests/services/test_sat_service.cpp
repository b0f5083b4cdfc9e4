// SatService against the SAT emulator loaded exactly as a shop's vendor library is: copied to
// "<current directory>/dlls/libsatid.so" and found by the path rule, configured through the file
// that BALCOR_SAT_EMULATOR_CONFIG names, rewritten before each scenario.

#include "models/sale.h"
#include "models/store_value.h"
#include "models/unit.h"
#include "platform/app_folders.h"
#include "platform/local_store.h"
#include "services/sat_service.h"
#include "services/storage_service.h"
#include "services/text_decoding.h"
#include "support/output_capture.h"
#include "support/sat_shop.h"
#include "support/store_fixture.h"
#include "support/test_paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include <unistd.h>

using namespace balcor;
using namespace Qt::StringLiterals;

namespace {

const QString ActivationCode = u"12345678"_s;
// The identities of the public sample sale, which the emulator must be told to accept.
const QString SampleIdentities = u"issuer_cnpj = 61099008000141\n"
                                 "issuer_ie = 111111111111\n"
                                 "software_house_cnpj = 08427847000169\n"
                                 "sign_ac = SGR-SAT SISTEMA DE GESTAO E RETAGUARDA DO SAT\n"_s;
const QString SampleCancelKey = u"CFe35161261099008000141599000026310003024947916"_s;
// What the emulator writes as the issuer, accents and all.
const QString IssuerName = u"<xNome>Comércio de Cosméticos São João Ltda</xNome>"_s;

QString sample(const QString &name)
{
    return QString::fromUtf8(test::readFile(test::sharedDir() + u"/reference/samples/"_s + name));
}

QString sampleSale()
{
    return sample(u"dadosvenda-0.07-entrada.xml"_s);
}

QString sampleCancel(const QString &accessKey)
{
    QString document = sample(u"dadoscancelamento-0.07-entrada.xml"_s);
    return document.replace(SampleCancelKey, u"CFe"_s + accessKey);
}

// Modulo 11 with weights 2..9 from the right, computed here independently of the emulator.
bool checkDigitHolds(const QString &key)
{
    if (key.size() != 44
        || !std::all_of(key.begin(), key.end(), [](QChar c) { return c.isDigit(); }))
        return false;
    int sum = 0;
    for (int i = 42, weight = 2; i >= 0; --i, weight = weight == 9 ? 2 : weight + 1)
        sum += key[i].digitValue() * weight;
    const int digit = 11 - sum % 11;
    return key[43].digitValue() == (digit >= 10 ? 0 : digit);
}

// The reason of the SatError the operation raised, as a number for the data tables; -1 for none.
int failureOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const SatError &e) {
        return int(e.reason());
    }
    return -1;
}

QStringList valuesOf(const SatAnswer &answer)
{
    QStringList values;
    for (const auto &field : answer.fields())
        values.append(field.second);
    return values;
}

QStringList namesOf(const SatAnswer &answer)
{
    QStringList names;
    for (const auto &field : answer.fields())
        names.append(field.first);
    return names;
}

/// `library` as the vendor's, in `folder`, with the libraries it imports that this program does
/// not: Windows looks for them beside it (the program never searches PATH).
bool installLibrary(const QString &library, const QString &folder)
{
    bool ok = QFile::copy(library, folder + u"/"_s + test::satLibraryFile());
#ifdef SAT_EMULATOR_IMPORTS
    const QString imported = QStringLiteral(SAT_EMULATOR_IMPORTS);
    ok = ok && QFile::copy(imported, folder + u"/"_s + QFileInfo(imported).fileName());
#endif
    return ok;
}

/// The library's path as the program names it: with the system's separators.
QString libraryIn(const QString &folder)
{
    return QDir::toNativeSeparators(folder + u"/dlls/"_s + test::satLibraryFile());
}

QList<int> storedSessions(LocalStore &store)
{
    QList<int> sessions;
    const StoreValue value = store.get(QString(SatService::sessionsKey));
    if (value.isNothing())
        return sessions;
    for (const StoreValue &item : *value.asList())
        sessions.append(static_cast<int>(item.asInt()));
    return sessions;
}

QByteArrayList ourLines(const QByteArray &output)
{
    QByteArrayList lines;
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("balcor:"))
            lines.append(line);
    }
    return lines;
}

} // namespace

class TestSatService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void libraryPathRule_data();
    void libraryPathRule();
    void splitsTheAnswerByPosition_data();
    void splitsTheAnswerByPosition();
    void drawsAroundTheRecentSessions_data();
    void drawsAroundTheRecentSessions();

    void sessionsNeverRepeatAmongTheLastHundred();
    void emitsTheSampleAndCancelsIt();
    void cancelsWithTheBuiltCancelDocument();
    void emissionAnswers_data();
    void emissionAnswers();
    void cancellationAnswers_data();
    void cancellationAnswers();
    void activationCodeNeverReachesTheDiagnostics();
    void creationFailures();
    void libraryComesFromTheProgramFolder();
    void opensTheProductionLibraryAmongTheAssets();
    void namesAMissingExport();

private:
    void configure(const QString &fault, const QString &identities = SampleIdentities);
    void signIn(std::optional<qint64> envId, std::optional<QString> activationCode);
    QString emitSample(SatService &sat);
    // A shop folder holding `library` where the path rule looks for it, made current.
    QString makeShop(QTemporaryDir &dir, const QString &library, const QString &subfolder);

    std::unique_ptr<test::ScopedAppStore> m_store;
    QTemporaryDir m_shop;
    std::unique_ptr<QTemporaryDir> m_deviceState;
    QString m_originalDirectory;
};

void TestSatService::initTestCase()
{
    m_store = std::make_unique<test::ScopedAppStore>();
    m_originalDirectory = QDir::currentPath();
    QVERIFY(m_shop.isValid());
    QVERIFY(QDir(m_shop.path()).mkpath(u"dlls"_s));
    QVERIFY(installLibrary(QStringLiteral(SAT_EMULATOR_LIBRARY), m_shop.path() + u"/dlls"_s));
}

void TestSatService::init()
{
    // A new device for every scenario: its numbering and last sale start afresh.
    m_deviceState = std::make_unique<QTemporaryDir>();
    AppFolders::setProgram(m_shop.path());
    signIn(2, ActivationCode);
    configure(u"none"_s);
}

void TestSatService::cleanupTestCase()
{
    QDir::setCurrent(m_originalDirectory);
    AppFolders::setProgram(QString());
    qunsetenv("BALCOR_SAT_EMULATOR_CONFIG");
    m_store.reset();
}

void TestSatService::configure(const QString &fault, const QString &identities)
{
    const QString path = m_shop.path() + u"/sat-emulator.conf"_s;
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    const QString text = u"state_dir = "_s + m_deviceState->path() + u"\nactivation_code = "_s
            + ActivationCode + u"\n"_s + identities + u"fault = "_s + fault + u"\n"_s;
    file.write(text.toUtf8());
    file.close();
    qputenv("BALCOR_SAT_EMULATOR_CONFIG", QFile::encodeName(path));
}

void TestSatService::signIn(std::optional<qint64> envId, std::optional<QString> activationCode)
{
    auto unit = std::make_shared<Unit>();
    unit->id = 3;
    unit->envId = envId;
    unit->stateName = u"SP"_s;
    unit->fiscal = true;
    unit->satActivationCode = std::move(activationCode);
    m_store->store().put(QString(StoreKey::unit), StoreValue::record(unit));
}

QString TestSatService::emitSample(SatService &sat)
{
    const SatAnswer answer = sat.enviarDados(ActivationCode, sampleSale());
    if (answer.value(u"EEEEE") != u"06000")
        return {};
    return answer.value(u"chaveConsulta").mid(3);
}

QString TestSatService::makeShop(QTemporaryDir &dir, const QString &library,
                                 const QString &subfolder)
{
    if (!library.isEmpty()) {
        QDir(dir.path()).mkpath(subfolder);
        installLibrary(library, dir.path() + u'/' + subfolder);
    }
    AppFolders::setProgram(QDir(dir.path()).canonicalPath());
    return AppFolders::program();
}

void TestSatService::libraryPathRule_data()
{
    QTest::addColumn<QVariant>("envId"); // invalid: the unit has none
    QTest::addColumn<QString>("directory");
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QString>("expected");

    QTest::newRow("windows test") << QVariant(2) << u"C:\\App"_s << true
                                  << u"C:\\App\\dlls\\libsatid.dll"_s;
    QTest::newRow("windows no envId")
            << QVariant() << u"C:\\App"_s << true << u"C:\\App\\dlls\\libsatid.dll"_s;
    QTest::newRow("windows production") << QVariant(1) << u"C:\\App"_s << true
                                        << u"C:\\App\\data\\assets\\dlls\\libsatid.dll"_s;
    QTest::newRow("windows drive root")
            << QVariant(0) << u"C:\\"_s << true << u"C:\\dlls\\libsatid.dll"_s;
    QTest::newRow("windows network share")
            << QVariant(1) << u"\\\\caixa\\balcor"_s << true
            << u"\\\\caixa\\balcor\\data\\assets\\dlls\\libsatid.dll"_s;
    QTest::newRow("unix test") << QVariant(2) << u"/opt/balcor"_s << false
                               << u"/opt/balcor/dlls/libsatid.so"_s;
    QTest::newRow("unix production") << QVariant(1) << u"/opt/balcor"_s << false
                                     << u"/opt/balcor/data/assets/dlls/libsatid.so"_s;
    QTest::newRow("unix root") << QVariant() << u"/"_s << false << u"/dlls/libsatid.so"_s;
}

void TestSatService::libraryPathRule()
{
    QFETCH(QVariant, envId);
    QFETCH(QString, directory);
    QFETCH(bool, windows);
    QFETCH(QString, expected);
    const std::optional<qint64> id
            = envId.isValid() ? std::optional<qint64>(envId.toLongLong()) : std::nullopt;
    QCOMPARE(SatService::libraryPath(id, directory,
                                     windows ? SatService::Platform::Windows
                                             : SatService::Platform::Unix),
             expected);
}

void TestSatService::splitsTheAnswerByPosition_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("values"); // names follow by position
    QTest::addColumn<bool>("refused");

    QTest::newRow("three fields") << u"123|06001|0000"_s
                                  << QStringList {u"123"_s, u"06001"_s, u"0000"_s} << false;
    QTest::newRow("trailing separator")
            << u"123|06001|0000|"_s << QStringList {u"123"_s, u"06001"_s, u"0000"_s, u""_s}
            << false;
    QTest::newRow("five fields, no CCCC")
            << u"123456|06001|Código de ativação inválido||"_s
            << QStringList {u"123456"_s, u"06001"_s, u"Código de ativação inválido"_s, u""_s, u""_s}
            << false;
    QTest::newRow("twelve, values untouched")
            << u"007| 06000 |0000|a b|||QUJD|20240315103000|CFe1| 4.00 ||Zg=="_s
            << QStringList {u"007"_s,  u" 06000 "_s, u"0000"_s, u"a b"_s,
                            u""_s,     u""_s,        u"QUJD"_s, u"20240315103000"_s,
                            u"CFe1"_s, u" 4.00 "_s,  u""_s,     u"Zg=="_s}
            << false;
    QTest::newRow("twelve empty") << u"|||||||||||"_s << QStringList(12, QString()) << false;
    // Libraries that end their answer with "|" give empty fields past the twelfth: nothing.
    QTest::newRow("thirteen, all empty")
            << u"||||||||||||"_s << QStringList(12, QString()) << false;
    QTest::newRow("twelve and a trailing separator")
            << u"1|06000|0000|m|||b|t|c|v|d|q|"_s
            << QStringList {u"1"_s, u"06000"_s, u"0000"_s, u"m"_s, u""_s,  u""_s,
                            u"b"_s, u"t"_s,     u"c"_s,    u"v"_s, u"d"_s, u"q"_s}
            << false;
    QTest::newRow("twelve and two empty fields")
            << u"1|06000|0000|m|||b|t|c|v|d|q||"_s
            << QStringList {u"1"_s, u"06000"_s, u"0000"_s, u"m"_s, u""_s,  u""_s,
                            u"b"_s, u"t"_s,     u"c"_s,    u"v"_s, u"d"_s, u"q"_s}
            << false;
    QTest::newRow("thirteen, the last not empty")
            << u"1|06000|0000|m|||b|t|c|v|d|q|x"_s << QStringList() << true;
    QTest::newRow("fourteen, an empty one between")
            << u"1|06000|0000|m|||b|t|c|v|d|q||x"_s << QStringList() << true;
    QTest::newRow("no separator") << u"Resposta sem nenhum separador"_s
                                  << QStringList {u"Resposta sem nenhum separador"_s} << false;
    QTest::newRow("empty") << QString() << QStringList {QString()} << false;
}

void TestSatService::splitsTheAnswerByPosition()
{
    QFETCH(QString, answer);
    QFETCH(QStringList, values);
    QFETCH(bool, refused);

    // Through the byte entry as a library hands it over: UTF-8 here.
    std::optional<SatAnswer> parsed;
    const auto failure = failureOf([&] { parsed = SatService::parseAnswer(answer.toUtf8()); });
    if (refused) {
        QCOMPARE(failure, int(SatError::Reason::TooManyFields));
        return;
    }
    QVERIFY(parsed);
    QCOMPARE(valuesOf(*parsed), values);
    const QStringList allNames = QString(SatService::fieldNames).split(u'|');
    QCOMPARE(namesOf(*parsed), allNames.first(values.size()));
    for (const QString &absent : allNames.sliced(values.size()))
        QVERIFY2(!parsed->contains(absent), qPrintable(absent));
}

void TestSatService::drawsAroundTheRecentSessions_data()
{
    QTest::addColumn<QList<int>>("recent");
    QTest::addColumn<quint32>("draw");
    QTest::addColumn<quint32>("bound");
    QTest::addColumn<int>("expected");

    QTest::newRow("lowest") << QList<int>() << 0u << 90000u << 10000;
    QTest::newRow("highest") << QList<int>() << 89999u << 90000u << 99999;
    QTest::newRow("steps over a run") << QList<int> {10001, 10000} << 0u << 89998u << 10002;
    QTest::newRow("below the excluded") << QList<int> {10001} << 0u << 89999u << 10000;
    QTest::newRow("after the excluded") << QList<int> {10001} << 1u << 89999u << 10002;
    QTest::newRow("highest excluded") << QList<int> {99999} << 89998u << 89999u << 99998;
    QTest::newRow("duplicates and strays count once")
            << QList<int> {10003, 10003, 5, 123456} << 3u << 89999u << 10004;
    QTest::newRow("a source out of range wraps") << QList<int>() << 90001u << 90000u << 10001;
}

void TestSatService::drawsAroundTheRecentSessions()
{
    QFETCH(QList<int>, recent);
    QFETCH(quint32, draw);
    QFETCH(quint32, bound);
    QFETCH(int, expected);
    quint32 askedBound = 0;
    const int number = SatService::drawSessionNumber(recent, [&](quint32 b) {
        askedBound = b;
        return draw;
    });
    QCOMPARE(number, expected);
    QCOMPARE(askedBound, bound); // uniform over exactly the numbers still allowed
}

void TestSatService::sessionsNeverRepeatAmongTheLastHundred()
{
    LocalStore &store = m_store->store();
    store.put(QString(SatService::sessionsKey), StoreValue());

    // A source that always gives the lowest allowed number shows exactly which ones are barred.
    QList<quint32> bounds;
    const SatService::RandomSource lowest = [&](quint32 bound) {
        bounds.append(bound);
        return 0u;
    };
    {
        SatService sat(lowest);
        for (int i = 0; i < 100; ++i)
            QCOMPARE(sat.nextSessionNumber(), 10000 + i);
        QCOMPARE(sat.nextSessionNumber(), 10100);
        // 10000 is now the 101st most recent: free again.
        QCOMPARE(sat.nextSessionNumber(), 10000);
    }
    QCOMPARE(bounds.first(), 90000u);
    QCOMPARE(bounds.last(), 89900u);
    QList<int> expected;
    for (int n = 10002; n <= 10100; ++n)
        expected.append(n);
    expected.append(10000);
    QCOMPARE(storedSessions(store), expected);

    // The memory survives a restart of the program.
    m_store->reopen();
    QCOMPARE(SatService(lowest).nextSessionNumber(), 10001);

    // With the system's generator: in range, and never one of the previous hundred.
    SatService sat;
    QList<int> drawn = storedSessions(m_store->store());
    for (int i = 0; i < 250; ++i) {
        const int number = sat.nextSessionNumber();
        QVERIFY(number >= 10000 && number <= 99999);
        QVERIFY2(!drawn.sliced(std::max<qsizetype>(0, drawn.size() - 100)).contains(number),
                 qPrintable(QString::number(number)));
        drawn.append(number);
    }
    QCOMPARE(storedSessions(m_store->store()), drawn.sliced(drawn.size() - 100));
}

void TestSatService::emitsTheSampleAndCancelsIt()
{
    SatService sat;
    QCOMPARE(sat.libraryPath(), libraryIn(AppFolders::program()));

    // The flow draws the number on its own thread and waits for the device on a worker.
    const int session = sat.nextSessionNumber();
    QCOMPARE(storedSessions(m_store->store()).last(), session);
    SatAnswer sent;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            sent = sat.enviarDados(session, ActivationCode, sampleSale());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    QVERIFY(!failure);

    QCOMPARE(namesOf(sent), QString(SatService::fieldNames).split(u'|'));
    QCOMPARE(sent.value(u"numeroSessao"), QString::number(session));
    QCOMPARE(sent.value(u"EEEEE"), u"06000"_s);
    QCOMPARE(sent.value(u"CCCC"), u"0000"_s);
    QCOMPARE(sent.value(u"mensagem"), u"Emitido com sucesso + conteúdo notas"_s);
    QCOMPARE(sent.value(u"timeStamp").size(), 14);
    QCOMPARE(sent.value(u"valorTotalCFe"), u"4.00"_s);
    QCOMPARE(sent.value(u"CPFCNPJValue"), QString());
    QCOMPARE(sent.value(u"assinaturaQRCODE").size(), 344);
    const QString consulta = sent.value(u"chaveConsulta");
    QVERIFY(consulta.startsWith(u"CFe"));
    const QString key = consulta.mid(3);
    QVERIFY2(checkDigitHolds(key), qPrintable(key));
    QCOMPARE(key.mid(6, 14), u"61099008000141"_s); // the sample's issuer
    QVERIFY(!sent.contains(u"xml")); // only the cancellation decodes

    const QString authorised = TextDecoding::documentFromBase64(sent.value(u"arquivoCFeBase64"));
    QVERIFY(authorised.contains(u"Id=\"CFe"_s + key + u'"'));
    QVERIFY(authorised.contains(IssuerName));

    // A sale without a key is refused before a session number is spent.
    const QList<int> before = storedSessions(m_store->store());
    QCOMPARE(failureOf([&] { sat.CancelarUltimaVenda(Sale(), sampleCancel(key)); }),
             int(SatError::Reason::NoAccessKey));
    QCOMPARE(storedSessions(m_store->store()), before);

    Sale sale;
    sale.accessKey = key;
    test::OutputCapture capture;
    const SatAnswer cancelled = sat.CancelarUltimaVenda(sale, sampleCancel(key));
    const QByteArrayList lines = ourLines(capture.finish());

    QCOMPARE(cancelled.value(u"EEEEE"), u"07000"_s);
    QCOMPARE(cancelled.value(u"numeroSessao"),
             QString::number(storedSessions(m_store->store()).last()));
    QVERIFY(checkDigitHolds(cancelled.value(u"chaveConsulta").mid(3)));
    QVERIFY(cancelled.value(u"chaveConsulta") != consulta); // the cancellation's own key
    const QString xml = cancelled.value(u"xml");
    QVERIFY2(xml.startsWith(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><CFeCanc>"),
             qPrintable(xml.left(80)));
    QVERIFY(xml.contains(u"chCanc=\"CFe"_s + key + u'"'));
    QVERIFY(xml.contains(IssuerName)); // not "ComÃ©rcio": the document is read as UTF-8
    QCOMPARE(namesOf(cancelled).last(), u"xml"_s);

    // The raw answer is on the diagnostic output, whole.
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines[0].contains(cancelled.value(u"arquivoCFeBase64").toUtf8()));
    QVERIFY(lines[0].contains("|07000|0000|Cupom cancelado com sucesso"));
}

void TestSatService::cancelsWithTheBuiltCancelDocument()
{
    // The emulator's defaults are the test environment's identities, which the cancel document
    // builder writes for a unit of envId 2: the sample sale gets them too.
    configure(u"none"_s, QString());
    QString document = sampleSale();
    document.replace(u"08427847000169"_s, u"16716114000172"_s)
            .replace(u"SGR-SAT SISTEMA DE GESTAO E RETAGUARDA DO SAT"_s,
                     u"ORW-RMB ELTWUQL HW QTMZII G JXBGQLGTVN WY SAT"_s)
            .replace(u"61099008000141"_s, u"08238299000129"_s)
            .replace(u"111111111111"_s, u"149392863111"_s);
    SatService sat;
    const SatAnswer sent = sat.enviarDados(ActivationCode, document);
    QCOMPARE(sent.value(u"EEEEE"), u"06000"_s);

    Sale sale;
    sale.accessKey = sent.value(u"chaveConsulta").mid(3);
    const SatAnswer cancelled = sat.CancelarUltimaVenda(sale);
    QCOMPARE(cancelled.value(u"EEEEE"), u"07000"_s);
    QVERIFY(cancelled.value(u"xml").contains(u"chCanc=\"CFe"_s + *sale.accessKey + u'"'));

    QCOMPARE(failureOf([&] { sat.CancelarUltimaVenda(Sale()); }),
             int(SatError::Reason::NoAccessKey));
}

void TestSatService::emissionAnswers_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("activationCode");
    QTest::addColumn<int>("fieldCount");
    QTest::addColumn<QStringList>("leading"); // the values after numeroSessao
    QTest::addColumn<int>("error"); // a SatError::Reason, or -1

    const int none = -1;
    QTest::newRow("five fields: no CCCC")
            << u"error5:06001"_s << ActivationCode << 5
            << QStringList {u"06001"_s, u"Código de ativação inválido"_s, u""_s, u""_s} << none;
    QTest::newRow("six fields: rejection code")
            << u"error:06010:1999"_s << ActivationCode << 6
            << QStringList {u"06010"_s, u"1999"_s, u"Erro de validação do conteúdo"_s, u""_s, u""_s}
            << none;
    QTest::newRow("disconnected") << u"disconnected"_s << ActivationCode << 6
                                  << QStringList {u"06098"_s, u"SAT Desconectado"_s} << none;
    QTest::newRow("wrong code, UTF-8")
            << u"none"_s << u"00000000"_s << 6
            << QStringList {u"06001"_s, u"0000"_s, u"Código de ativação inválido"_s} << none;
    QTest::newRow("wrong code, windows-1252")
            << u"cp1252"_s << u"00000000"_s << 6
            << QStringList {u"06001"_s, u"0000"_s, u"Código de ativação inválido"_s} << none;
    QTest::newRow("success, windows-1252")
            << u"cp1252"_s << ActivationCode << 12
            << QStringList {u"06000"_s, u"0000"_s, u"Emitido com sucesso + conteúdo notas"_s}
            << none;
    QTest::newRow("thirteen fields, the last empty")
            << u"thirteen"_s << ActivationCode << 12
            << QStringList {u"06000"_s, u"0000"_s, u"Emitido com sucesso + conteúdo notas"_s}
            << none;
    QTest::newRow("null answer") << u"null"_s << ActivationCode << 0 << QStringList()
                                 << int(SatError::Reason::NullAnswer);
}

void TestSatService::emissionAnswers()
{
    QFETCH(QString, fault);
    QFETCH(QString, activationCode);
    QFETCH(int, fieldCount);
    QFETCH(QStringList, leading);
    QFETCH(int, error);

    configure(fault);
    SatService sat;
    std::optional<SatAnswer> answer;
    const auto failure = failureOf([&] { answer = sat.enviarDados(activationCode, sampleSale()); });
    if (error >= 0) {
        QCOMPARE(failure, error);
        return;
    }
    QVERIFY(answer);
    QCOMPARE(answer->size(), fieldCount);
    QCOMPARE(answer->value(u"numeroSessao"),
             QString::number(storedSessions(m_store->store()).last()));
    QCOMPARE(valuesOf(*answer).sliced(1, leading.size()), leading);
    QCOMPARE(answer->contains(u"arquivoCFeBase64"), fieldCount == 12);
}

void TestSatService::cancellationAnswers_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("error"); // a SatError::Reason, or -1
    QTest::addColumn<QVariant>("xml"); // invalid: no "xml" entry

    const int none = -1;
    QTest::newRow("document of 10 characters") << u"shortbase64:10"_s << none << QVariant();
    // Eleven characters are past the threshold, but a cut Base64 text is not Base64.
    QTest::newRow("document of 11 characters")
            << u"shortbase64:11"_s << int(SatError::Reason::BadDocument) << QVariant();
    QTest::newRow("document of 12 characters")
            << u"shortbase64:12"_s << none << QVariant(u"<?xml ver"_s);
    QTest::newRow("not Base64") << u"badbase64"_s << int(SatError::Reason::BadDocument)
                                << QVariant();
    QTest::newRow("error answer") << u"error5:07001"_s << none << QVariant();
    // A library that ends its answer with "|": the document is there all the same.
    QTest::newRow("thirteen fields, the last empty") << u"thirteen"_s << none << QVariant(true);
    QTest::newRow("null answer") << u"null"_s << int(SatError::Reason::NullAnswer) << QVariant();
}

void TestSatService::cancellationAnswers()
{
    QFETCH(QString, fault);
    QFETCH(int, error);
    QFETCH(QVariant, xml);

    SatService sat;
    const QString key = emitSample(sat);
    QVERIFY(!key.isEmpty());
    configure(fault);
    Sale sale;
    sale.accessKey = key;
    std::optional<SatAnswer> answer;
    test::OutputCapture capture;
    const auto failure
            = failureOf([&] { answer = sat.CancelarUltimaVenda(sale, sampleCancel(key)); });
    const QByteArrayList lines = ourLines(capture.finish());
    if (error >= 0) {
        QCOMPARE(failure, error);
        // Whatever went wrong after the device answered, its answer was written first.
        QCOMPARE(lines.size(), error == int(SatError::Reason::NullAnswer) ? 0 : 1);
        return;
    }
    QVERIFY(answer);
    QCOMPARE(answer->contains(u"xml"), xml.isValid());
    if (xml.typeId() == QMetaType::Bool)
        QVERIFY(answer->value(u"xml").contains(u"<CFeCanc>"_s));
    else if (xml.isValid())
        QCOMPARE(answer->value(u"xml"), xml.toString());
}

void TestSatService::activationCodeNeverReachesTheDiagnostics()
{
    // A library that echoes the code in its message.
    configure(u"error:07001:0000:codigo "_s + ActivationCode + u" recusado"_s);
    SatService sat;
    Sale sale;
    sale.accessKey = SampleCancelKey.mid(3);
    test::OutputCapture capture;
    const SatAnswer answer = sat.CancelarUltimaVenda(sale, sampleCancel(*sale.accessKey));
    const QByteArrayList lines = ourLines(capture.finish());
    QCOMPARE(answer.value(u"CCCC"), u"0000"_s);
    QCOMPARE(answer.value(u"mensagem"), u"codigo "_s + ActivationCode + u" recusado"_s);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].endsWith("|07001|0000|codigo ******** recusado||"), lines[0].constData());
}

void TestSatService::creationFailures()
{
    QTemporaryDir empty;
    const QString directory = makeShop(empty, QString(), QString());

    const auto messageOf = [](const std::function<void()> &create) {
        try {
            create();
        } catch (const SatError &e) {
            return std::make_pair(e.reason(), e.message());
        }
        return std::make_pair(SatError::Reason::NoUnit, u"no error"_s);
    };
    const auto create = [] {
        SatService sat;
    };

    auto [reason, message] = messageOf(create);
    QCOMPARE(reason, SatError::Reason::LibraryNotFound);
    QCOMPARE(message, u"O arquivo "_s + libraryIn(directory) + u" não foi encontrado"_s);

    signIn(1, ActivationCode);
    std::tie(reason, message) = messageOf(create);
    QCOMPARE(reason, SatError::Reason::LibraryNotFound);
    QCOMPARE(message,
             u"O arquivo "_s + libraryIn(directory + u"/data/assets"_s) + u" não foi encontrado"_s);

    m_store->store().put(QString(StoreKey::unit), StoreValue());
    QCOMPARE(failureOf(create), int(SatError::Reason::NoUnit));
}

// Whoever starts the program (a shortcut's "Start in", a prompt, a Run key) decides the working
// directory: the library must come from the program's folder whatever it is, and one left in the
// working directory by an older installation is named in the error, with what to do.
void TestSatService::libraryComesFromTheProgramFolder()
{
    QTemporaryDir elsewhere;
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    {
        SatService sat;
        QCOMPARE(sat.libraryPath(), libraryIn(m_shop.path()));
        QCOMPARE(sat.enviarDados(ActivationCode, sampleSale()).value(u"EEEEE"), u"06000"_s);
    }

    // The library only in the working directory, none beside the program.
    QTemporaryDir program;
    QVERIFY(QDir::setCurrent(m_shop.path()));
    AppFolders::setProgram(program.path());
    QString message;
    try {
        SatService sat;
    } catch (const SatError &e) {
        QCOMPARE(e.reason(), SatError::Reason::LibraryNotFound);
        message = e.message();
    }
    QDir::setCurrent(before);
    AppFolders::setProgram(m_shop.path());
    QCOMPARE(message,
             u"O arquivo "_s + libraryIn(program.path()) + u" não foi encontrado (há um em "_s
                     + libraryIn(QDir(m_shop.path()).canonicalPath())
                     + u"; mova-o para junto do programa)"_s);
}

void TestSatService::opensTheProductionLibraryAmongTheAssets()
{
    QTemporaryDir production;
    const QString directory
            = makeShop(production, QStringLiteral(SAT_EMULATOR_LIBRARY), u"data/assets/dlls"_s);
    signIn(1, ActivationCode);
    SatService sat;
    QCOMPARE(sat.libraryPath(), libraryIn(directory + u"/data/assets"_s));
    QCOMPARE(sat.enviarDados(ActivationCode, sampleSale()).value(u"EEEEE"), u"06000"_s);
}

void TestSatService::namesAMissingExport()
{
    QTemporaryDir shop;
    makeShop(shop, QStringLiteral(NOT_A_SAT_LIBRARY), u"dlls"_s);
    // Opening succeeds: functions are looked up only when called.
    SatService sat;
    const auto messageOf = [](const std::function<void()> &call) {
        try {
            call();
        } catch (const SatError &e) {
            return e.reason() == SatError::Reason::MissingFunction ? e.message() : QString();
        }
        return QString();
    };
    QVERIFY(messageOf([&] {
                sat.enviarDados(ActivationCode, sampleSale());
            }).contains(u"EnviarDadosVenda"));
    Sale sale;
    sale.accessKey = SampleCancelKey.mid(3);
    QVERIFY(messageOf([&] {
                sat.CancelarUltimaVenda(sale, u"<CFeCanc/>"_s);
            }).contains(u"CancelarUltimaVenda"));
}

QTEST_GUILESS_MAIN(TestSatService)
#include "test_sat_service.moc"
