// balcor-sefaz-sim: the state's NFC-e web services on 127.0.0.1, for the tests, the demo and
// installers' trials.
//   balcor-sefaz-sim --gerar-certificados DIR --cnpj N --senha S
//   balcor-sefaz-sim [--port N] --certificados DIR --estado DIR [--csc CNPJ:ID:TOKEN]...
//                    [--falha SERVICE:MODE]...

#include "platform/termination_signals.h"
#include "sefaz_server.h"
#include "sim_certificates.h"
#include "sim_clock.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

using balcor::sefazsim::SefazServer;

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
    QCoreApplication::setApplicationName(QStringLiteral("balcor-sefaz-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "SEFAZ stand-in: NFC-e web services over HTTPS with client certificates on "
            "127.0.0.1."));
    parser.addHelpOption();
    const QCommandLineOption makeOption(QStringLiteral("gerar-certificados"),
                                        QStringLiteral("Write a test CA, the server's certificate "
                                                       "and a shop A1 into DIR, then exit."),
                                        QStringLiteral("DIR"));
    const QCommandLineOption cnpjOption(
            QStringLiteral("cnpj"), QStringLiteral("CNPJ of the shop's A1."), QStringLiteral("N"));
    const QCommandLineOption passwordOption(QStringLiteral("senha"),
                                            QStringLiteral("Password of the A1 file."),
                                            QStringLiteral("S"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port to listen on (0: a free one)."),
                                        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption certsOption(QStringLiteral("certificados"),
                                         QStringLiteral("Folder with ca.pem, servidor.pem and "
                                                        "servidor.key."),
                                         QStringLiteral("DIR"));
    const QCommandLineOption stateOption(QStringLiteral("estado"),
                                         QStringLiteral("State folder (kept across restarts)."),
                                         QStringLiteral("DIR"));
    const QCommandLineOption faultOption(
            QStringLiteral("falha"),
            QStringLiteral("SERVICE:MODE, MODE one of 108, 109, lento, sem-resposta, queda, "
                           "atraso (authorises, then answers after --atraso-ms), grande "
                           "(authorises, then answers with 2 MiB of padding), alerta "
                           "(NFeAutorizacao4: authorises with 120 and an xMsg)."),
            QStringLiteral("SERVICE:MODE"));
    const QCommandLineOption slowOption(QStringLiteral("lento-ms"),
                                        QStringLiteral("Delay of 'lento' (default 2000)."),
                                        QStringLiteral("MS"), QStringLiteral("2000"));
    const QCommandLineOption lateOption(QStringLiteral("atraso-ms"),
                                        QStringLiteral("Delay of 'atraso' (default 60000)."),
                                        QStringLiteral("MS"), QStringLiteral("60000"));
    const QCommandLineOption environmentOption(
            QStringLiteral("ambiente"), QStringLiteral("tpAmb it serves: 1 or 2 (default 2)."),
            QStringLiteral("N"), QStringLiteral("2"));
    const QCommandLineOption schemaOption(
            QStringLiteral("esquemas"), QStringLiteral("Folder of the NF-e schema package."),
            QStringLiteral("DIR"), QStringLiteral(BALCOR_NFE_XSD_DIR));
    const QCommandLineOption clockOption(
            QStringLiteral("relogio-deslocado-min"),
            QStringLiteral("Shift the stand-in's clock by N minutes (negative: behind), e.g. to "
                           "see a note authorised in an earlier run as too old to cancel."),
            QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption cscOption(
            QStringLiteral("csc"),
            QStringLiteral("A CSC the state holds for a CNPJ (repeatable): the QR codes of that "
                           "CNPJ's notes are checked against it."),
            QStringLiteral("CNPJ:ID:TOKEN"));
    const QCommandLineOption qrUrlOption(
            QStringLiteral("url-qrcode"),
            QStringLiteral("Address QR codes must start with (default SP's for the environment)."),
            QStringLiteral("URL"));
    const QCommandLineOption consultUrlOption(
            QStringLiteral("url-chave"),
            QStringLiteral("Address urlChave must be (default SP's for the environment)."),
            QStringLiteral("URL"));
    const QCommandLineOption ibsCbsOption(
            QStringLiteral("exigir-ibscbs"),
            QStringLiteral("Refuse a note with an item without its IBS/CBS group (1115), as "
                           "SP's homologation applies that rule ahead of production."));
    parser.addOptions({makeOption, cnpjOption, passwordOption, portOption, certsOption, stateOption,
                       faultOption, slowOption, lateOption, environmentOption, schemaOption,
                       clockOption, cscOption, qrUrlOption, consultUrlOption, ibsCbsOption});
    parser.process(app);

    if (parser.isSet(makeOption)) {
        if (!parser.isSet(cnpjOption) || !parser.isSet(passwordOption)) {
            printLine(stderr, QStringLiteral("--gerar-certificados needs --cnpj and --senha"));
            return 2;
        }
        const QString error = balcor::sefazsim::writeTestCertificates(
                parser.value(makeOption), parser.value(cnpjOption),
                parser.value(passwordOption).toUtf8());
        if (!error.isEmpty()) {
            printLine(stderr, QStringLiteral("cannot make the certificates: ") + error);
            return 1;
        }
        return 0;
    }

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    const int environment = parser.value(environmentOption).toInt();
    if (!portOk || port > 65535 || !parser.isSet(certsOption) || !parser.isSet(stateOption)
        || (environment != 1 && environment != 2)) {
        printLine(stderr,
                  QStringLiteral("usage: balcor-sefaz-sim [--port N] --certificados DIR "
                                 "--estado DIR [--falha SERVICE:MODE]..."));
        return 2;
    }
    bool clockOk = false;
    const int clockShift = parser.value(clockOption).toInt(&clockOk);
    if (!clockOk) {
        printLine(stderr,
                  QStringLiteral("invalid --relogio-deslocado-min: ") + parser.value(clockOption));
        return 2;
    }
    balcor::sefazsim::setClockShiftMinutes(clockShift);
    SefazServer server;
    server.setEnvironment(environment);
    server.setSchemaDir(parser.value(schemaOption));
    server.setRequireIbsCbs(parser.isSet(ibsCbsOption));
    server.setDelays(parser.value(slowOption).toInt(), parser.value(lateOption).toInt());
    for (const QString &fault : parser.values(faultOption)) {
        bool ok = false;
        const auto mode = balcor::sefazsim::parseFault(fault.section(u':', 1), &ok);
        if (!ok || !fault.contains(u':')) {
            printLine(stderr, QStringLiteral("invalid --falha: ") + fault);
            return 2;
        }
        server.setFault(fault.section(u':', 0, 0), mode);
    }
    for (const QString &csc : parser.values(cscOption)) {
        // CNPJ:ID:TOKEN; the identifier is kept without leading zeros, as QR codes carry it.
        const QStringList parts = csc.split(u':');
        bool idOk = false;
        const qint64 id = parts.value(1).toLongLong(&idOk);
        if (parts.size() != 3 || parts[0].size() != 14 || !idOk || id <= 0 || parts[2].isEmpty()) {
            printLine(stderr, QStringLiteral("invalid --csc (CNPJ:ID:TOKEN): ") + csc);
            return 2;
        }
        server.addCsc(parts[0], QString::number(id), parts[2]);
    }
    server.setConsultUrls(parser.value(qrUrlOption), parser.value(consultUrlOption));
    if (!server.loadCertificates(parser.value(certsOption))
        || !server.setStateDir(parser.value(stateOption))) {
        printLine(stderr, server.errorString());
        return 1;
    }
    if (!balcor::quitOnTerminationSignals(app)) {
        printLine(stderr, QStringLiteral("cannot install signal handlers"));
        return 1;
    }
    if (!server.listen(quint16(port))) {
        printLine(stderr, QStringLiteral("cannot listen: ") + server.errorString());
        return 1;
    }
    printLine(stdout, QStringLiteral("listening on https://127.0.0.1:%1/ws").arg(server.port()));
    const int code = QCoreApplication::exec();
    server.close();
    printLine(stderr, QStringLiteral("stopped"));
    return code;
}
