// The Windows print path for real: raw_print_job_win.cpp, cross-compiled with mingw-w64 into
// raw_print_job_probe.exe, runs under Wine, whose spooler hands the job to the private cupsd of
// scripts/test; the capture printer must receive the bytes unchanged. Skips, saying why, when
// the cross compiler, Wine or the queue is missing.

#include "services/custom_printer.h"
#include "services/receipt_reader.h"

#include "support/print_capture.h"
#include "support/test_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace balcor;
using namespace Qt::StringLiterals;

namespace {

const QString kWine = u"/usr/lib/wine/wine64"_s;
const QString kWineServer = u"/usr/lib/wine/wineserver"_s;
const QString kProbe = QStringLiteral(BALCOR_WIN_PROBE);

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

QByteArray everyByteValue()
{
    QByteArray bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

QByteArray sampleReceipt(const char *name)
{
    const QByteArray xml = test::readFile(test::sharedDir() + u"/reference/samples/"_s
                                          + QString::fromUtf8(name));
    const std::optional<ReceiptDocument> document = ReceiptReader::parseXmlUtf8(xml);
    if (!document)
        qFatal("sample %s does not read", name);
    return CustomPrinter().bufferDanfe(*document, QDateTime(QDate(2024, 5, 17), QTime(10, 30, 15)));
}

} // namespace

class TestRawPrintJobWine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void bytesArriveUnchanged_data();
    void bytesArriveUnchanged();
    void missingQueueIsError1801();
    void emptyJobIsFalse();

private:
    /// Runs the probe under Wine with these arguments; the files are written first.
    Run probe(const QString &queue, const QList<QByteArray> &blocks);

    QString m_skip;
    std::unique_ptr<QTemporaryDir> m_dir; // WINEPREFIX, HOME and the block files
    QProcessEnvironment m_env;
    int m_files = 0;
};

void TestRawPrintJobWine::initTestCase()
{
    if (kProbe.isEmpty() || !QFileInfo::exists(kProbe))
        m_skip = u"raw_print_job_probe.exe was not built: the cross compiler "
                 "x86_64-w64-mingw32-g++ was missing when CMake configured (scripts/setup "
                 "installs g++-mingw-w64-x86-64)"_s;
    else if (!QFileInfo(kWine).isExecutable())
        m_skip = u"Wine is not installed (%1 is missing; scripts/setup installs wine64)"_s.arg(
                kWine);
    else if (!test::PrintCapture::available())
        m_skip = QString::fromUtf8(test::PrintCapture::skipReason());
    if (!m_skip.isEmpty())
        return;

    // A throw-away prefix: Wine writes ~700 MB there on its first run; nothing of the user's
    // own Wine setup is read or changed.
    m_dir = std::make_unique<QTemporaryDir>(QDir::temp().filePath(u"balcor-wine-XXXXXX"_s));
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir(m_dir->path()).mkpath(u"prefix"_s));
    QVERIFY(QDir(m_dir->path()).mkpath(u"home"_s));
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(u"WINEPREFIX"_s, m_dir->filePath(u"prefix"_s));
    m_env.insert(u"HOME"_s, m_dir->filePath(u"home"_s));
    m_env.insert(u"WINEDEBUG"_s, u"-all"_s);
    m_env.insert(u"WINEDLLOVERRIDES"_s, u"winemenubuilder.exe=d;mscoree,mshtml="_s);
    m_env.remove(u"DISPLAY"_s);
    m_env.remove(u"WAYLAND_DISPLAY"_s);
}

void TestRawPrintJobWine::cleanupTestCase()
{
    if (!m_dir)
        return;
    // Stops the wineserver of this prefix (and whatever it still runs) before the prefix goes.
    QProcess server;
    server.setProcessEnvironment(m_env);
    server.start(kWineServer, {u"-k"_s});
    server.waitForFinished(30000);
    QProcess wait;
    wait.setProcessEnvironment(m_env);
    wait.start(kWineServer, {u"-w"_s});
    wait.waitForFinished(30000);
    m_dir.reset();
}

Run TestRawPrintJobWine::probe(const QString &queue, const QList<QByteArray> &blocks)
{
    QStringList args {kProbe, queue};
    for (const QByteArray &block : blocks) {
        const QString path = m_dir->filePath(u"block-%1.bin"_s.arg(++m_files));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(block) != block.size())
            qFatal("cannot write %s", qPrintable(path));
        args << path; // Wine maps the Unix path to its Z: drive
    }
    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(kWine, args);
    Run run;
    // The first run creates the prefix, which takes a while on a busy machine.
    if (!process.waitForFinished(240000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        run.err = u"the probe did not finish under Wine"_s;
        return run;
    }
    run.exitCode = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    run.err = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    return run;
}

void TestRawPrintJobWine::bytesArriveUnchanged_data()
{
    QTest::addColumn<QList<QByteArray>>("blocks");
    QTest::newRow("the receipt of a 31-item CF-e")
            << QList<QByteArray> {sampleReceipt("cfe-0.06-autorizado-31itens-10pagamentos.xml")};
    // NUL, the ESC/POS introducers, CR/LF and the high half must pass untranslated.
    QTest::newRow("every byte value") << QList<QByteArray> {everyByteValue()};
    QTest::newRow("two blocks, one job") << QList<QByteArray> {
            QByteArray("\x1b@first block\n"), everyByteValue() + QByteArray("second block\x1dV0")};
}

void TestRawPrintJobWine::bytesArriveUnchanged()
{
    if (!m_skip.isEmpty())
        QSKIP(qPrintable(m_skip));
    QFETCH(QList<QByteArray>, blocks);
    const QSet<QString> before = test::PrintCapture::jobs();

    const Run run = probe(u"BALCOR_ELGIN"_s, blocks);
    QVERIFY2(run.exitCode == 0 && run.out == u"result: true"_s,
             qPrintable(u"exit %1: %2 %3"_s.arg(run.exitCode).arg(run.out, run.err)));

    QString seen;
    QVERIFY2(test::PrintCapture::waitForJob(before, blocks.join(), &seen),
             qPrintable(u"no captured job holds the %1 bytes sent; new jobs: %2"_s
                                .arg(blocks.join().size())
                                .arg(seen.isEmpty() ? u"none"_s : seen)));
}

void TestRawPrintJobWine::missingQueueIsError1801()
{
    if (!m_skip.isEmpty())
        QSKIP(qPrintable(m_skip));
    // 1801 is ERROR_INVALID_PRINTER_NAME, what Windows gives for a printer it cannot find.
    const Run run = probe(u"BALCOR_NO_SUCH_QUEUE"_s, {QByteArray("x\n")});
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, u"error: OpenPrint error, status: 0, error: 1801"_s);
}

void TestRawPrintJobWine::emptyJobIsFalse()
{
    if (!m_skip.isEmpty())
        QSKIP(qPrintable(m_skip));
    // Nothing to send opens nothing: not even a queue that does not exist is looked up.
    const Run run = probe(u"BALCOR_NO_SUCH_QUEUE"_s, {});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.out, u"result: false"_s);
}

QTEST_GUILESS_MAIN(TestRawPrintJobWine)
#include "test_raw_print_job_wine.moc"
