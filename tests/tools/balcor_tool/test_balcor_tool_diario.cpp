// balcor-tool diario run as a separate process on a real store (SQLite file, the keyring of the
// test session) written by this test, closed or held open.
#include "models/json.h"
#include "services/journal/fiscal_journal.h"
#include "support/store_fixture.h"
#include "support/test_paths.h"
#include "tools/balcor_tool/tool_run.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

using namespace balcor;
using namespace Qt::StringLiterals;

namespace {

using Run = test::ToolRun;

Run runTool(const QStringList &args)
{
    return test::runProgram(QStringLiteral(BALCOR_TOOL_EXE), args);
}

const QDateTime kMorning = QDateTime(QDate(2026, 3, 9), QTime(9, 15, 0), Qt::UTC);

FiscalOperation operation(const QString &id, FiscalOperation::Kind kind,
                          FiscalOperation::State state, qint64 saleId, int minutes)
{
    FiscalOperation op;
    op.id = id;
    op.kind = kind;
    op.state = state;
    op.saleId = saleId;
    op.unitId = 7;
    op.session = 123456;
    op.document = u"<CFe><infCFe versaoDadosEnt=\"0.07\"><det nItem=\"1\">Pão de queijo</det>"
                  "</infCFe></CFe>"_s;
    op.createdAt = kMorning.addSecs(60 * minutes);
    op.updatedAt = op.createdAt.addSecs(30);
    return op;
}

// An emission carried all the way: answer bytes that are not UTF-8 and hold CR LF, and the
// authorised document.
FiscalOperation reported()
{
    FiscalOperation op = operation(u"op-reported"_s, FiscalOperation::Kind::Emission,
                                   FiscalOperation::State::Reported, 501, 0);
    op.rawAnswer = QByteArray("123456|06000|0000|Emitido com sucesso|||\xff\xfe|\r\n"
                              "20260309091500|CFe35260311111111111111591234567890001234567890|");
    op.accessKey = u"35260311111111111111591234567890001234567890"_s;
    op.authorisedDocument = QByteArray("<?xml version=\"1.0\"?>\n<CFe><infCFe Id=\"CFe3526\">"
                                       "<ide><nCFe>000123</nCFe></ide></infCFe></CFe>\r\n");
    op.invoiceNumber = u"000123"_s;
    op.reportAttempts = 1;
    return op;
}

} // namespace

class TestBalcorToolDiario : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void listsEveryOperationOldestFirst();
    void showsWhatBecameOfANumber();
    void emptyJournal_data();
    void emptyJournal();
    void readsWhatAProgramThatDidNotCloseLeft();
    void exportsOneOperationByteForByte();
    void exportKeepsWhatIsThere();
    void unknownOperation();
    void refusesWhileTheProgramHoldsTheStore();
    void failures_data();
    void failures();
    void readsTheFolderOfTheSettings();

private:
    // Writes the operations into a fresh store in m_dir and closes it.
    void writeJournal(const std::vector<FiscalOperation> &ops,
                      const QList<std::pair<QString, QByteArray>> &rawRows = {});
    // Every file of the store's folder with its bytes and modification time.
    QMap<QString, std::pair<QByteArray, qint64>> storeState() const;

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestBalcorToolDiario::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestBalcorToolDiario::writeJournal(const std::vector<FiscalOperation> &ops,
                                        const QList<std::pair<QString, QByteArray>> &rawRows)
{
    const std::unique_ptr<LocalStore> store = test::openStore(m_dir->path());
    for (const FiscalOperation &op : ops)
        store->writeJournal(op.id, op.toBytes());
    for (const auto &[id, bytes] : rawRows)
        store->writeJournal(id, bytes);
}

QMap<QString, std::pair<QByteArray, qint64>> TestBalcorToolDiario::storeState() const
{
    QMap<QString, std::pair<QByteArray, qint64>> state;
    QDirIterator it(m_dir->path(), QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        const QString path = it.next();
        state.insert(it.fileName(),
                     {test::readFile(path), QFileInfo(path).lastModified().toMSecsSinceEpoch()});
    }
    return state;
}

void TestBalcorToolDiario::listsEveryOperationOldestFirst()
{
    // Written out of order; the list goes by creation time.
    FiscalOperation unresolved = operation(u"op-unresolved"_s, FiscalOperation::Kind::Emission,
                                           FiscalOperation::State::Unresolved, 503, 20);
    unresolved.lastError = u"O SAT respondeu\nsem a chave\tde acesso"_s;
    FiscalOperation cancel = operation(u"op-cancel"_s, FiscalOperation::Kind::Cancellation,
                                       FiscalOperation::State::Sent, 501, 10);
    cancel.accessKey = reported().accessKey;
    FiscalOperation refused = operation(u"op-refused"_s, FiscalOperation::Kind::Emission,
                                        FiscalOperation::State::ReportRefused, 502, 5);
    refused.reportAttempts = 4;
    writeJournal({unresolved, reported(), cancel, refused},
                 {{u"op-broken"_s, QByteArrayLiteral("not an entry")}});
    const auto before = storeState();
    QTest::qWait(20); // a write now would show in the modification time

    const Run run = runTool({u"diario"_s, u"--pasta"_s, m_dir->path()});
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = QString::fromUtf8(run.out).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 6);
    QVERIFY2(lines[0].startsWith(u"OPERAÇÃO"_s) && lines[0].contains(u"ÚLTIMO ERRO"_s),
             qPrintable(lines[0]));
    const QStringList order
            = {u"op-reported"_s, u"op-refused"_s, u"op-cancel"_s, u"op-unresolved"_s};
    for (int i = 0; i < order.size(); ++i)
        QVERIFY2(lines[i + 1].startsWith(order[i] + u' '), qPrintable(lines[i + 1]));

    const QString local = kMorning.toLocalTime().toString(u"yyyy-MM-dd HH:mm:ss"_s);
    QVERIFY(lines[1].contains(FiscalOperation::stateText(FiscalOperation::State::Reported)));
    QVERIFY(lines[1].contains(u"Emissão"_s));
    QVERIFY(lines[1].contains(reported().accessKey));
    QVERIFY2(lines[1].contains(local), qPrintable(lines[1]));
    QVERIFY(lines[2].contains(u"  4  "_s));
    QVERIFY(lines[3].contains(u"Cancelamento"_s));
    QVERIFY(lines[3].contains(FiscalOperation::stateText(FiscalOperation::State::Sent)));
    // Text from the device stays on its line.
    QVERIFY2(lines[4].endsWith(u"O SAT respondeu sem a chave de acesso"_s), qPrintable(lines[4]));
    QVERIFY2(lines[5].startsWith(u"Entrada ilegível op-broken"_s), qPrintable(lines[5]));

    // Reading is all the tool does: not a byte, a time or a file of the folder changes.
    QCOMPARE(storeState(), before);
}

// An NFC-e number the state refused is a gap, and the list says so in the clerk's words.
void TestBalcorToolDiario::showsWhatBecameOfANumber()
{
    FiscalOperation gap = operation(u"op-gap"_s, FiscalOperation::Kind::Emission,
                                    FiscalOperation::State::Refused, 504, 0);
    gap.type = FiscalOperation::Document::Nfce;
    gap.invoiceSerie = u"5"_s;
    gap.invoiceNumber = u"812"_s;
    gap.numberFate = FiscalOperation::NumberFate::Gap;
    FiscalOperation free = operation(u"op-free"_s, FiscalOperation::Kind::Emission,
                                     FiscalOperation::State::Refused, 505, 1);
    free.type = FiscalOperation::Document::Nfce;
    free.invoiceNumber = u"813"_s;
    free.numberFate = FiscalOperation::NumberFate::Free;
    writeJournal({gap, free}, {});
    const Run run = runTool({u"diario"_s, u"--pasta"_s, m_dir->path()});
    QCOMPARE(run.exitCode, 0);
    const QStringList lines = QString::fromUtf8(run.out).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[1].startsWith(u"op-gap "_s)
                     && lines[1].contains(u"número 812: salto na numeração"_s),
             qPrintable(lines[1]));
    QVERIFY2(lines[2].contains(u"número 813: número livre"_s), qPrintable(lines[2]));
}

void TestBalcorToolDiario::emptyJournal_data()
{
    QTest::addColumn<bool>("withoutTable");
    QTest::newRow("no operation yet") << false;
    // A store of a version before the journal: the tool does not add the table the program
    // would add at its next start.
    QTest::newRow("store made before the journal") << true;
}

void TestBalcorToolDiario::emptyJournal()
{
    QFETCH(bool, withoutTable);
    writeJournal({});
    if (withoutTable) {
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(m_dir->filePath(u"balcor_emissor"_s).toUtf8().constData(), &db),
                 SQLITE_OK);
        const int rc = sqlite3_exec(db, "DROP TABLE journal", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        QCOMPARE(rc, SQLITE_OK);
    }
    const auto before = storeState();
    const Run run = runTool({u"diario"_s, u"--pasta"_s, m_dir->path()});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(QString::fromUtf8(run.out), u"O diário fiscal está vazio.\n"_s);
    QCOMPARE(storeState(), before);
}

// The program ended without closing the store (a crash, a power cut): its last rows are only in
// the write-ahead log beside the file. The tool reads them and leaves file and log as they were
// for the program's next start.
void TestBalcorToolDiario::readsWhatAProgramThatDidNotCloseLeft()
{
    const QTemporaryDir running;
    QVERIFY(running.isValid());
    {
        const std::unique_ptr<LocalStore> store = test::openStore(running.path());
        const FiscalOperation op = reported();
        store->writeJournal(op.id, op.toBytes());
        // The files as they are on the disk at this moment, the store still open.
        for (const QString &file : {u"balcor_emissor"_s, u"balcor_emissor-wal"_s})
            QVERIFY2(QFile::copy(QDir(running.path()).filePath(file), m_dir->filePath(file)),
                     qPrintable(file));
    }
    const auto before = storeState();
    QTest::qWait(20);

    const Run list = runTool({u"diario"_s, u"--pasta"_s, m_dir->path()});
    QVERIFY2(list.exitCode == 0, qPrintable(list.err));
    QVERIFY2(list.out.contains("op-reported"), list.out.constData());
    const QString out = m_dir->filePath(u"saida/op"_s);
    const Run exported = runTool({u"diario"_s, u"--pasta"_s, m_dir->path(), u"--exportar"_s,
                                  u"op-reported"_s, u"--saida"_s, out});
    QVERIFY2(exported.exitCode == 0, qPrintable(exported.err));
    QCOMPARE(test::readFile(out + u"/resposta.txt"_s), reported().rawAnswer);

    // SQLite's reader adds the log's index (-shm); the store and its log are untouched.
    const auto after = storeState();
    for (const QString &file : {u"balcor_emissor"_s, u"balcor_emissor-wal"_s})
        QVERIFY2(after.value(file) == before.value(file), qPrintable(file));
    // And the program takes them up: the row is there at its next open.
    QVERIFY(test::openStore(m_dir->path())->journal().contains(u"op-reported"_s));
}

void TestBalcorToolDiario::exportsOneOperationByteForByte()
{
    const FiscalOperation op = reported();
    writeJournal({op,
                  operation(u"other"_s, FiscalOperation::Kind::Emission,
                            FiscalOperation::State::Prepared, 9, 1)});
    const auto before = storeState();
    QTest::qWait(20);
    const QString out = m_dir->filePath(u"suporte/venda-501"_s);

    const Run run = runTool(
            {u"diario"_s, u"--pasta"_s, m_dir->path(), u"--exportar"_s, op.id, u"--saida"_s, out});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(test::readFile(out + u"/enviado.xml"_s), op.document.toUtf8());
    QCOMPARE(test::readFile(out + u"/resposta.txt"_s), op.rawAnswer);
    QCOMPARE(test::readFile(out + u"/autorizado.xml"_s), op.authorisedDocument);
    QCOMPARE(QDir(out).entryList(QDir::Files).size(), 4);

    const Json entry = Json::parse(test::readFile(out + u"/operacao.json"_s).toStdString());
    QCOMPARE(entry.value("id", ""), "op-reported");
    QCOMPARE(entry.value("state", ""), "reported");
    QCOMPARE(entry.value("access_key", ""), op.accessKey.toStdString());
    QCOMPARE(entry.value("report_attempts", 0), 1);
    for (const char *document : {"document", "raw_answer", "authorised_document"})
        QVERIFY2(!entry.contains(document), document);
    QCOMPARE(storeState(), before);
}

void TestBalcorToolDiario::exportKeepsWhatIsThere()
{
    // Not answered yet: only what exists is written. A second export into the same folder
    // overwrites nothing.
    const FiscalOperation sent = operation(u"op-sent"_s, FiscalOperation::Kind::Emission,
                                           FiscalOperation::State::Sent, 77, 0);
    writeJournal({sent});
    const QString out = m_dir->filePath(u"saida"_s);
    const QStringList args = {u"diario"_s,  u"--pasta"_s, m_dir->path(), u"--exportar"_s, sent.id,
                              u"--saida"_s, out};
    QCOMPARE(runTool(args).exitCode, 0);
    QCOMPARE(QDir(out).entryList(QDir::Files), QStringList({u"enviado.xml"_s, u"operacao.json"_s}));

    QFile mine(out + u"/enviado.xml"_s);
    QVERIFY(mine.open(QIODevice::WriteOnly));
    mine.write("notas do suporte");
    mine.close();
    const Run again = runTool(args);
    QCOMPARE(again.exitCode, 1);
    QVERIFY2(again.err.contains(u"já existe"_s), qPrintable(again.err));
    QCOMPARE(test::readFile(out + u"/enviado.xml"_s), QByteArray("notas do suporte"));
}

void TestBalcorToolDiario::unknownOperation()
{
    writeJournal({reported()});
    const QString out = m_dir->filePath(u"saida"_s);
    const Run run = runTool({u"diario"_s, u"--pasta"_s, m_dir->path(), u"--exportar"_s,
                             u"op-nenhuma"_s, u"--saida"_s, out});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(u"a operação op-nenhuma não está no diário fiscal"_s),
             qPrintable(run.err));
    QVERIFY(!QFileInfo::exists(out));
}

void TestBalcorToolDiario::refusesWhileTheProgramHoldsTheStore()
{
    writeJournal({reported()});
    const std::unique_ptr<LocalStore> held = test::openStore(m_dir->path());
    for (const QStringList &args :
         {QStringList {u"diario"_s, u"--pasta"_s, m_dir->path()},
          QStringList {u"diario"_s, u"--pasta"_s, m_dir->path(), u"--exportar"_s, u"op-reported"_s,
                       u"--saida"_s, m_dir->filePath(u"saida"_s)}}) {
        const Run run = runTool(args);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.err.trimmed(),
                 u"balcor-tool: O Balcor Emissor está aberto e usando os dados locais; feche o "
                 "programa e tente de novo."_s);
        QVERIFY(run.out.isEmpty());
    }
    // The holder goes on undisturbed.
    FiscalOperation later = reported();
    later.id = u"op-later"_s;
    held->writeJournal(later.id, later.toBytes());
    QCOMPARE(held->journal().size(), 2);
}

void TestBalcorToolDiario::failures_data()
{
    QTest::addColumn<QByteArray>("storeFile"); // null: no file
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("no store in the folder")
            << QByteArray() << QStringList() << 1 << u"não há dados locais do Balcor Emissor em"_s;
    QTest::newRow("empty file") << QByteArray("") << QStringList() << 1
                                << u"não há dados locais do Balcor Emissor em"_s;
    QTest::newRow("damaged file")
            << QByteArray(4096, 'x') << QStringList() << 1
            << u"O arquivo de dados locais está danificado e não pode ser lido."_s;
    QTest::newRow("--saida without --exportar")
            << QByteArray() << QStringList({u"--saida"_s, u"x"_s}) << 2
            << u"--saida só vale com --exportar"_s;
    QTest::newRow("--exportar without --saida")
            << QByteArray() << QStringList({u"--exportar"_s, u"op"_s}) << 2 << u"--saida"_s;
}

void TestBalcorToolDiario::failures()
{
    QFETCH(QByteArray, storeFile);
    QFETCH(QStringList, extra);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    const QString path = m_dir->filePath(u"balcor_emissor"_s);
    if (!storeFile.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(storeFile);
    }
    const Run run = runTool(QStringList {u"diario"_s, u"--pasta"_s, m_dir->path()} + extra);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // Nothing is created or repaired.
    QCOMPARE(QFileInfo::exists(path), !storeFile.isNull());
    if (!storeFile.isNull())
        QCOMPARE(test::readFile(path), storeFile);
}

void TestBalcorToolDiario::readsTheFolderOfTheSettings()
{
    // Without --pasta the tool opens the store where the program's settings put it.
    writeJournal({reported()});
    const QString ini = m_dir->filePath(u"balcor-emissor.ini"_s);
    QFile file(ini);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("store-dir=" + QFile::encodeName(m_dir->path()) + "\n");
    file.close();
    const Run run = runTool({u"diario"_s, u"--config"_s, ini});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("op-reported"), run.err.toUtf8().constData());
}

QTEST_GUILESS_MAIN(TestBalcorToolDiario)
#include "test_balcor_tool_diario.moc"
