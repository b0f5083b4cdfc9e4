// The raw print job through CUPS, end to end: RawPrinter → the private cupsd's queue
// "BALCOR_ELGIN" → the capture printer, whose saved job must hold exactly the bytes sent; and the
// errors of a missing queue, a queue that refuses jobs and a scheduler that is not there.
// scripts/test starts the cupsd and the capture printer (scripts/lib/cupsd.sh).

#include "services/custom_printer.h"
#include "services/raw_printer.h"
#include "services/receipt_reader.h"

#include "support/test_paths.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QTest>

#include <cups/cups.h>

using namespace balcor;

namespace {

const QString kQueue = QStringLiteral("BALCOR_ELGIN");

QString captureDir()
{
    return qEnvironmentVariable("BALCOR_CAPTURE_DIR");
}

bool haveQueue()
{
    return !qEnvironmentVariableIsEmpty("CUPS_SERVER") && !captureDir().isEmpty();
}

#define REQUIRE_QUEUE()                                                                            \
    do {                                                                                           \
        if (!haveQueue())                                                                          \
            QSKIP("needs the private print queue: CUPS_SERVER and BALCOR_CAPTURE_DIR are "         \
                  "unset. Run through scripts/test, or in bash: source scripts/lib/cupsd.sh; "     \
                  "balcor_capture_start <build>/tools/capture-printer/balcor-capture-printer "     \
                  "DIR; balcor_cupsd_start $BALCOR_CAPTURE_PORT");                                 \
    } while (false)

QSet<QString> jobFiles()
{
    const QStringList names
            = QDir(captureDir()).entryList({QStringLiteral("job-*.bin")}, QDir::Files);
    return QSet<QString>(names.begin(), names.end());
}

/// Waits for a job, among those that were not there `before`, that holds exactly `expected`.
/// Other tests print to the same queue at the same time, so jobs are told apart by content.
bool waitForJob(const QSet<QString> &before, const QByteArray &expected, QString *seen)
{
    const QDeadlineTimer deadline(30000);
    QSet<QString> checked = before;
    while (!deadline.hasExpired()) {
        for (const QString &name : jobFiles()) {
            if (checked.contains(name))
                continue;
            checked.insert(name);
            const QByteArray got = test::readFile(QDir(captureDir()).filePath(name));
            if (got == expected)
                return true;
            *seen += QStringLiteral("%1 (%2 bytes) ").arg(name).arg(got.size());
        }
        QTest::qWait(50);
    }
    return false;
}

QByteArray sampleReceipt(const char *name)
{
    const QByteArray xml = test::readFile(test::sharedDir() + QStringLiteral("/reference/samples/")
                                          + QString::fromUtf8(name));
    const std::optional<ReceiptDocument> document = ReceiptReader::parseXmlUtf8(xml);
    if (!document)
        qFatal("sample %s does not read", name);
    return CustomPrinter().bufferDanfe(*document, QDateTime(QDate(2024, 5, 17), QTime(10, 30, 15)));
}

QByteArray everyByteValue()
{
    QByteArray bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

/// Runs a CUPS administration command against the private scheduler.
bool cupsAdmin(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    *output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return ok;
}

} // namespace

class TestRawPrintJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void bytesArriveUnchanged_data();
    void bytesArriveUnchanged();
    void missingQueueIsAnOpenError();
    void refusingQueueIsAStartError();
    void absentSchedulerIsAnOpenError();
    void emptyJobTouchesNoSpooler();
};

void TestRawPrintJob::bytesArriveUnchanged_data()
{
    QTest::addColumn<QList<QByteArray>>("blocks");
    QTest::newRow("the receipt of a 31-item CF-e")
            << QList<QByteArray> {sampleReceipt("cfe-0.06-autorizado-31itens-10pagamentos.xml")};
    QTest::newRow("the receipt of an NFC-e")
            << QList<QByteArray> {sampleReceipt("nfce-4.00-nfeProc-pr-qrcode-v2.xml")};
    // NUL, the ESC/POS introducers, CR/LF and the high half must all pass untranslated.
    QTest::newRow("every byte value") << QList<QByteArray> {everyByteValue()};
    // Two blocks are one job: the capture printer must see them in one connection, in order.
    QTest::newRow("two blocks, one job") << QList<QByteArray> {
            QByteArray("\x1b@first block\n"), everyByteValue() + QByteArray("second block\x1dV0")};
}

void TestRawPrintJob::bytesArriveUnchanged()
{
    REQUIRE_QUEUE();
    QFETCH(QList<QByteArray>, blocks);
    const QSet<QString> before = jobFiles();

    QVERIFY(RawPrinter(kQueue).printLines(blocks));

    QString seen;
    QVERIFY2(waitForJob(before, blocks.join(), &seen),
             qPrintable(QStringLiteral("no captured job holds the %1 bytes sent; new jobs: %2")
                                .arg(blocks.join().size())
                                .arg(seen.isEmpty() ? QStringLiteral("none") : seen)));
}

void TestRawPrintJob::missingQueueIsAnOpenError()
{
    REQUIRE_QUEUE();
    try {
        RawPrinter(QStringLiteral("BALCOR_NO_SUCH_QUEUE")).printLines({QByteArray("x\n")});
        QFAIL("a missing queue printed");
    } catch (const PrintJobError &error) {
        // 1030 = 0x0406, IPP_STATUS_ERROR_NOT_FOUND: the queue is looked up before the job is
        // created, since creating it directly would report an unrelated local error.
        QCOMPARE(error.message(), QStringLiteral("OpenPrint error, status: 0, error: 1030"));
        QVERIFY2(!error.detail().isEmpty(), "no diagnostic text for the error code");
    }
}

void TestRawPrintJob::refusingQueueIsAStartError()
{
    REQUIRE_QUEUE();
    // A queue of its own, so that the shared one keeps accepting the other tests' jobs.
    const QString queue
            = QStringLiteral("BALCOR_TEST_REFUSING_%1").arg(QCoreApplication::applicationPid());
    QString output;
    if (!cupsAdmin(QStringLiteral("lpadmin"),
                   {QStringLiteral("-p"), queue, QStringLiteral("-E"), QStringLiteral("-v"),
                    QStringLiteral("socket://127.0.0.1:%1")
                            .arg(qEnvironmentVariable("BALCOR_CAPTURE_PORT", QStringLiteral("9"))),
                    QStringLiteral("-o"), QStringLiteral("printer-is-shared=false")},
                   &output))
        QSKIP(qPrintable(QStringLiteral("cannot add a queue to the private cupsd: ") + output));
    const auto removeQueue = qScopeGuard([&] {
        QString ignored;
        cupsAdmin(QStringLiteral("lpadmin"), {QStringLiteral("-x"), queue}, &ignored);
    });
    QVERIFY2(cupsAdmin(QStringLiteral("cupsreject"), {queue}, &output), qPrintable(output));

    try {
        RawPrinter(queue).printLines({QByteArray("x\n")});
        QFAIL("a queue that refuses jobs printed");
    } catch (const PrintJobError &error) {
        // 1286 = 0x0506, IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS: the queue exists, the job does not.
        QCOMPARE(error.message(), QStringLiteral("StartDocPrinter error, status: 0, error: 1286"));
    }
}

void TestRawPrintJob::absentSchedulerIsAnOpenError()
{
    // libcups keeps its server per thread: this points only this thread at a socket nobody
    // listens on, and needs no running cupsd.
    const QString nowhere = QDir::temp().filePath(
            QStringLiteral("balcor-no-cupsd-%1.sock").arg(QCoreApplication::applicationPid()));
    cupsSetServer(nowhere.toLocal8Bit().constData());
    const auto restore = qScopeGuard([] { cupsSetServer(nullptr); });

    QElapsedTimer timer;
    timer.start();
    try {
        RawPrinter(kQueue).printLines({QByteArray("x\n")});
        QFAIL("printed without a scheduler");
    } catch (const PrintJobError &error) {
        // 1282 = 0x0502, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE.
        QCOMPARE(error.message(), QStringLiteral("OpenPrint error, status: 0, error: 1282"));
    }
    // The print flow waits for this on a worker thread: no endless retrying.
    QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
}

void TestRawPrintJob::emptyJobTouchesNoSpooler()
{
    // Nothing to send is no job at all: even a queue that does not exist is never looked up.
    QVERIFY(!RawPrinter(QStringLiteral("BALCOR_NO_SUCH_QUEUE")).printLines({}));
}

QTEST_GUILESS_MAIN(TestRawPrintJob)
#include "test_raw_print_job.moc"
