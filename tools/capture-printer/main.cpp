// balcor-capture-printer: a raw socket printer for tests and the demo. Saves every job byte for
// byte and, with --png, draws it as the 80 mm receipt it would print.
//   balcor-capture-printer [--port N] [--out DIR] [--png]

#include "capture_server.h"
#include "platform/termination_signals.h"

#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>

#include <cstdio>

namespace {

void printLine(FILE *stream, const QString &line)
{
    std::fputs(line.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace

int main(int argc, char *argv[])
{
    // Fonts for the PNG need a GUI application, never a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("balcor-capture-printer"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Raw socket printer on 127.0.0.1: saves each job (one connection) as job-NNNN.bin "
            "in the output folder and, with --png, draws it as job-NNNN.png, a 576-dot (72 mm "
            "printable, 203 dpi) 80 mm receipt. Prints \"listening on 127.0.0.1:PORT\" when "
            "ready."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port to listen on (0: a free one)."),
                                        QStringLiteral("N"), QStringLiteral("9100"));
    const QCommandLineOption outOption(QStringLiteral("out"),
                                       QStringLiteral("Folder for the jobs (created if needed)."),
                                       QStringLiteral("DIR"), QStringLiteral("."));
    const QCommandLineOption pngOption(QStringLiteral("png"),
                                       QStringLiteral("Also draw each job as a PNG."));
    parser.addOptions({portOption, outOption, pngOption});
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        printLine(stderr,
                  QStringLiteral("balcor-capture-printer: invalid port: ")
                          + parser.value(portOption));
        return 2;
    }
    const QString outDir = QDir(parser.value(outOption)).absolutePath();
    if (!QDir().mkpath(outDir)) {
        printLine(stderr, QStringLiteral("balcor-capture-printer: cannot create ") + outDir);
        return 1;
    }

    balcor::capture::CaptureServer server(outDir, parser.isSet(pngOption));
    QObject::connect(&server, &balcor::capture::CaptureServer::jobSaved, &app,
                     [](const QString &path, qsizetype bytes, const QStringList &notes) {
                         printLine(stderr, QStringLiteral("%1: %2 bytes").arg(path).arg(bytes));
                         for (const QString &note : notes)
                             printLine(stderr, QStringLiteral("  preview: ") + note);
                     });
    QObject::connect(&server, &balcor::capture::CaptureServer::saveFailed, &app,
                     [](const QString &path, const QString &reason) {
                         printLine(stderr,
                                   QStringLiteral("balcor-capture-printer: cannot write %1: %2")
                                           .arg(path, reason));
                     });
    QString error;
    if (!server.listen(static_cast<quint16>(port), &error)) {
        printLine(stderr, QStringLiteral("balcor-capture-printer: cannot listen: ") + error);
        return 1;
    }
    if (!balcor::quitOnTerminationSignals(app)) {
        printLine(stderr, QStringLiteral("cannot install signal handlers"));
        return 1;
    }
    printLine(stdout, QStringLiteral("listening on 127.0.0.1:%1").arg(server.port()));
    return QCoreApplication::exec();
}
