// balcor-backoffice-sim: the back-office simulator as a program, for the demo and for manual runs.
//   balcor-backoffice-sim [--port N] [--data FILE] [--tls-cert FILE --tls-key FILE] [--dump-data]

#include "backoffice_server.h"
#include "demo_data.h"
#include "platform/termination_signals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

using balcor::sim::BackofficeServer;
using balcor::sim::RecordedRequest;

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
    if (!balcor::quitOnTerminationSignals(app)) {
        printLine(stderr, QStringLiteral("cannot install signal handlers"));
        return 1;
    }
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

    // The demo hands each unit's CSC to the SEFAZ stand-in, which must know it to accept the
    // units' NFC-e QR codes: one line per unit with a CNPJ and a CSC.
    for (const auto &unit : server.units()) {
        if (!unit.is_object() || !unit.value("federal_tax_id", balcor::sim::Json()).is_string()
            || !unit.value("csc_token", balcor::sim::Json()).is_string())
            continue;
        QString cnpj;
        for (const QChar c : QString::fromStdString(unit["federal_tax_id"].get<std::string>()))
            if (c.isLetterOrNumber())
                cnpj += c;
        printLine(stdout,
                  QStringLiteral("demo unit: ") + QString::number(unit.value("id", qint64(0)))
                          + QStringLiteral("  cnpj: ") + cnpj + QStringLiteral("  csc: ")
                          + QString::number(unit.value("csc_id", qint64(0))) + QLatin1Char(':')
                          + QString::fromStdString(unit["csc_token"].get<std::string>()));
    }

    // The demo user's unit's sales of today that still wait for their fiscal receipt (a product
    // line, no emission yet): the ones to try "Emitir Cupom" on.
    if (!accounts.empty()) {
        const balcor::sim::Json unitId = accounts.front().value("company_id", balcor::sim::Json());
        const std::string today = QDate::currentDate().toString(Qt::ISODate).toStdString();
        QStringList toEmit;
        int total = 0;
        for (const auto &sale : server.sales()) {
            if (!sale.is_object() || sale.value("company_id", balcor::sim::Json()) != unitId
                || !sale.value("created_at", balcor::sim::Json()).is_string()
                || sale["created_at"].get<std::string>().rfind(today, 0) != 0)
                continue;
            ++total;
            bool product = false;
            for (const auto &item : sale.value("sale_items", balcor::sim::Json::array()))
                product = product || item.value("item_type", std::string()) == "Product";
            if (product && sale.value("emission_at", balcor::sim::Json()).is_null()
                && sale.value("status", std::string()) == "DONE")
                toEmit << QString::number(sale.value("id", qint64(0)));
        }
        printLine(stdout,
                  QStringLiteral("demo sales to emit: ") + QString::number(toEmit.size())
                          + QStringLiteral(" of today's ") + QString::number(total)
                          + QStringLiteral(": ") + toEmit.join(QStringLiteral(" ")));
    }

    const int code = QCoreApplication::exec();
    server.close();
    printLine(stderr, QStringLiteral("stopped"));
    return code;
}
