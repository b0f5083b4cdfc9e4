// balcor-capture-printer as a separate process, fed over real sockets the way print clients feed
// a raw socket printer: each connection one job saved byte for byte, the printer closing its end
// once the client has sent everything (CUPS's socket backend waits for that), PNG previews, and
// numbering that survives a restart on the same folder.

#include "support/process_control.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

QByteArray everyByteValue()
{
    QByteArray bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<char>(i);
    return bytes;
}

/// The printer, started on a free port with `out` as its folder; stopped when destroyed.
class CapturePrinter
{
public:
    explicit CapturePrinter(const QString &out, bool png = true)
    {
        QStringList arguments {QStringLiteral("--port"), QStringLiteral("0"),
                               QStringLiteral("--out"), out};
        if (png)
            arguments.append(QStringLiteral("--png"));
        m_process.start(QStringLiteral(CAPTURE_PRINTER_EXE), arguments);
        if (!m_process.waitForStarted(10000) || !m_process.waitForReadyRead(20000))
            return;
        const QString line = QString::fromLocal8Bit(m_process.readLine()).trimmed();
        const QRegularExpressionMatch match
                = QRegularExpression(QStringLiteral("^listening on 127\\.0\\.0\\.1:(\\d+)$"))
                          .match(line);
        m_firstLine = line;
        if (match.hasMatch())
            m_port = match.captured(1).toUShort();
    }

    ~CapturePrinter() { balcor::test::stopProcess(m_process, 5000); }

    quint16 port() const { return m_port; }
    const QString &firstLine() const { return m_firstLine; }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QString m_firstLine;
    quint16 m_port = 0;
};

/// Sends one job the way CUPS's socket backend does: all the data, then a half-close, then wait
/// for the printer to close. False when the printer never closes.
bool sendJob(quint16 port, const QByteArray &data)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(10000))
        return false;
    // Written in pieces, as a spooler streams a job.
    for (qsizetype at = 0; at < data.size(); at += 100) {
        socket.write(data.sliced(at, std::min<qsizetype>(100, data.size() - at)));
        socket.waitForBytesWritten(10000);
    }
    balcor::test::shutdownWrite(socket.socketDescriptor());
    return socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(10000);
}

QByteArray waitForFile(const QString &path)
{
    for (int i = 0; i < 200 && !QFile::exists(path); ++i)
        QTest::qWait(50);
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestCapturePrinter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void savesEachConnectionAsOneJob();
    void continuesNumberingAfterARestart();
    void refusesAPortInUse();
};

void TestCapturePrinter::savesEachConnectionAsOneJob()
{
    QTemporaryDir out;
    QVERIFY(out.isValid());
    CapturePrinter printer(out.path());
    QVERIFY2(printer.port() != 0, qPrintable(printer.firstLine()));
    const QDir dir(out.path());

    const QByteArray first = everyByteValue() + everyByteValue();
    // The receipt's shape: centred bold text, a QR code, the cut.
    const QByteArray second
            = QByteArrayLiteral("\033@\033a1\033E\001CAPTURA\n\033E\000\035(k\010\0001P0TESTE\035("
                                "k\003\0001Q0\n\n\n\n\n\035V0\033@");
    QVERIFY(sendJob(printer.port(), first));
    QCOMPARE(waitForFile(dir.filePath(QStringLiteral("job-0001.bin"))), first);

    // A client that sends nothing (a port probe) makes no job.
    {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), printer.port());
        QVERIFY(probe.waitForConnected(10000));
        probe.disconnectFromHost();
    }
    QVERIFY(sendJob(printer.port(), second));
    QCOMPARE(waitForFile(dir.filePath(QStringLiteral("job-0002.bin"))), second);
    QCOMPARE(dir.entryList({QStringLiteral("job-*.bin")}, QDir::Files).size(), 2);

    // The .png is written before its .bin appears.
    const QImage preview(dir.filePath(QStringLiteral("job-0002.png")));
    QVERIFY(!preview.isNull());
    QCOMPARE(preview.width(), 576);
    QVERIFY(preview.height() > 5 * 30);
    QCOMPARE(qRound(preview.dotsPerMeterX() * 0.0254), 203);
}

void TestCapturePrinter::continuesNumberingAfterARestart()
{
    QTemporaryDir out;
    QVERIFY(out.isValid());
    const QDir dir(out.path());
    {
        CapturePrinter printer(out.path(), false);
        QVERIFY2(printer.port() != 0, qPrintable(printer.firstLine()));
        QVERIFY(sendJob(printer.port(), "one\n"));
        QCOMPARE(waitForFile(dir.filePath(QStringLiteral("job-0001.bin"))), QByteArray("one\n"));
    }
    CapturePrinter printer(out.path(), false);
    QVERIFY2(printer.port() != 0, qPrintable(printer.firstLine()));
    QVERIFY(sendJob(printer.port(), "two\n"));
    QCOMPARE(waitForFile(dir.filePath(QStringLiteral("job-0002.bin"))), QByteArray("two\n"));
    QCOMPARE(waitForFile(dir.filePath(QStringLiteral("job-0001.bin"))), QByteArray("one\n"));
    // Without --png there are no previews.
    QVERIFY(dir.entryList({QStringLiteral("*.png")}, QDir::Files).isEmpty());
}

void TestCapturePrinter::refusesAPortInUse()
{
    QTemporaryDir out;
    QVERIFY(out.isValid());
    CapturePrinter first(out.path(), false);
    QVERIFY2(first.port() != 0, qPrintable(first.firstLine()));

    QProcess second;
    second.start(QStringLiteral(CAPTURE_PRINTER_EXE),
                 {QStringLiteral("--port"), QString::number(first.port()), QStringLiteral("--out"),
                  out.path()});
    QVERIFY(second.waitForFinished(20000));
    QVERIFY(second.exitCode() != 0);
    QVERIFY2(second.readAllStandardError().contains("cannot listen"), "no reason given");
}

QTEST_GUILESS_MAIN(TestCapturePrinter)
#include "test_capture_printer.moc"
