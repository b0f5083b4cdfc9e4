// balcor-backoffice-sim: the back-office simulator as a program, for the demo and for manual runs.
//   balcor-backoffice-sim [--port N] [--data FILE] [--tls-cert FILE --tls-key FILE] [--dump-data]

#include "backoffice_server.h"
#include "demo_data.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTextStream>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

using balcor::sim::BackofficeServer;
using balcor::sim::RecordedRequest;

namespace {

#ifdef Q_OS_UNIX
// The handler only writes a byte; the event loop reads it and quits (the self-pipe pattern),
// since almost nothing else is safe inside a signal handler.
int signalPair[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPair[0], &byte, 1);
}

bool installStopSignals(QCoreApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPair) != 0)
        return false;
    auto *notifier = new QSocketNotifier(signalPair[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        notifier->setEnabled(false);
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(signalPair[1], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0
            && ::sigaction(SIGTERM, &action, nullptr) == 0;
}
#endif

void printLine(FILE *stream, const QString &line)
{
    std::fputs(line.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("balcor-backoffice-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
            QStringLiteral("Back-office simulator: serves /api/v3 with demo data on 127.0.0.1."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port to listen on (0: a free one)."),
                                        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption dataOption(
            QStringLiteral("data"),
            QStringLiteral("JSON file with units, accounts, products, people and sales instead of "
                           "the demo data."),
            QStringLiteral("FILE"));
    const QCommandLineOption certOption(QStringLiteral("tls-cert"),
                                        QStringLiteral("PEM certificate: serve HTTPS."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption keyOption(QStringLiteral("tls-key"),
                                       QStringLiteral("PEM private key of the certificate."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption dumpOption(
            QStringLiteral("dump-data"),
            QStringLiteral("Print the demo data as JSON (a starting point for --data) and exit."));
    parser.addOptions({portOption, dataOption, certOption, keyOption, dumpOption});
    parser.process(app);

    if (parser.isSet(dumpOption)) {
        const std::string json = balcor::sim::makeDemoData(QDateTime::currentDateTime()).dump(2);
        std::fwrite(json.data(), 1, json.size(), stdout);
        std::fputc('\n', stdout);
        return 0;
    }

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        printLine(stderr, QStringLiteral("invalid --port: ") + parser.value(portOption));
        return 2;
    }
    if (parser.isSet(certOption) != parser.isSet(keyOption)) {
        printLine(stderr, QStringLiteral("--tls-cert and --tls-key go together"));
        return 2;
    }

    BackofficeServer server;
    if (parser.isSet(dataOption)) {
        QString error;
        if (!server.loadData(parser.value(dataOption), &error)) {
            printLine(stderr, QStringLiteral("cannot load data: ") + error);
            return 1;
        }
    }
    if (parser.isSet(certOption)
        && !server.setTls(parser.value(certOption), parser.value(keyOption))) {
        printLine(stderr, QStringLiteral("cannot use TLS: ") + server.errorString());
        return 1;
    }
#ifdef Q_OS_UNIX
    if (!installStopSignals(app)) {
        printLine(stderr, QStringLiteral("cannot install signal handlers"));
        return 1;
    }
#endif
    if (!server.listen(quint16(port))) {
        printLine(stderr,
                  QStringLiteral("cannot listen on 127.0.0.1:") + QString::number(port)
                          + QStringLiteral(": ") + server.errorString());
        return 1;
    }

    // One request per line on stderr, without bodies or headers: they carry passwords and tokens.
    QObject::connect(&server, &BackofficeServer::requestAnswered, &app,
                     [](const RecordedRequest &request, int status) {
                         printLine(stderr,
                                   QString::fromLatin1(request.method) + QLatin1Char(' ')
                                           + QString::fromLatin1(request.path())
                                           + QStringLiteral(" -> ")
                                           + (status == 0 ? QStringLiteral("dropped")
                                                          : QString::number(status)));
                     });

    printLine(stdout, QStringLiteral("listening on ") + server.baseUrl().toString());
    const balcor::sim::Json accounts = server.data()["accounts"];
    if (!accounts.empty()) {
        printLine(
                stdout,
                QStringLiteral("demo user: ")
                        + QString::fromStdString(accounts.front()["email"].get<std::string>())
                        + QStringLiteral("  password: ")
                        + QString::fromStdString(accounts.front()["password"].get<std::string>()));
    }

    const int code = QCoreApplication::exec();
    server.close();
    printLine(stderr, QStringLiteral("stopped"));
    return code;
}
