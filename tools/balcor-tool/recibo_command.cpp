// balcor-tool recibo and impressora: the receipt of an authorised CF-e or NFC-e laid out by the
// app's own CustomPrinter, to a file, a printer queue or a PNG preview; and a check that a
// printer queue exists and takes a job.

#include "commands.h"
#include "tool_support.h"

#include "escpos_render.h"
#include "services/custom_printer.h"
#include "services/escpos_writer.h"
#include "services/nfce/danfe_nfce.h"
#include "services/raw_printer.h"
#include "services/receipt_reader.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QSaveFile>

using namespace Qt::StringLiterals;

namespace balcor::tool {

namespace {

const QString kReceiptHelp
        = u"Uso: balcor-tool recibo ARQUIVO.xml [-o SAÍDA] [--fila NOME] [--png IMAGEM.png]\n"
          "                          [--data AAAA-MM-DDTHH:MM:SS]\n\n"
          "Lê um CF-e SAT ou NFC-e autorizado e monta o cupom exatamente como o Balcor Emissor o\n"
          "imprime (ESC/POS para impressora térmica de 80 mm). Sem -o, --fila nem --png, os bytes\n"
          "do cupom vão para a saída padrão.\n\n"
          "Opções:\n"
          "  -o, --saida ARQUIVO   grava os bytes do cupom em ARQUIVO (\"-\": saída padrão)\n"
          "  --fila NOME           envia o cupom como trabalho bruto (RAW) à fila de impressão\n"
          "                        NOME (a do Balcor Emissor é BALCOR_ELGIN)\n"
          "  --png ARQUIVO         grava uma prévia do cupom impresso em PNG (203 dpi)\n"
          "  --data DATA_HORA      data e hora impressas em \"Data:\", no formato\n"
          "                        AAAA-MM-DDTHH:MM:SS (padrão: agora); com a mesma data o cupom\n"
          "                        sai igual byte a byte\n"
          "  -h, --help            mostra esta ajuda\n"
          "\nAs opções podem ser combinadas: por exemplo --png e --fila juntas.\n"_s;

const QString kPrinterHelp
        = u"Uso: balcor-tool impressora [NOME]\n\n"
          "Verifica se a fila de impressão NOME existe e aceita um pequeno trabalho de teste\n"
          "(algumas linhas de texto e o corte do papel), enviado como o Balcor Emissor envia os\n"
          "cupons. Sem NOME, usa a fila do Balcor Emissor, BALCOR_ELGIN.\n\n"
          "Opções:\n"
          "  -h, --help            mostra esta ajuda\n"_s;

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

/// Splits the arguments into the positional ones and the options; "-o" is "--saida".
QStringList splitPositional(const QStringList &args, QStringList *options,
                            std::initializer_list<const char *> optionsWithValue)
{
    QStringList positional;
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString arg = args[i];
        if (arg == u"-o"_s)
            arg = u"--saida"_s;
        if (!arg.startsWith(u'-') || arg == u"-"_s) {
            positional << arg;
            continue;
        }
        *options << arg;
        for (const char *name : optionsWithValue)
            if (arg == u"--"_s + QLatin1String(name) && i + 1 < args.size())
                *options << args[++i];
    }
    return positional;
}

QByteArray readDocument(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ToolError(u"não foi possível ler o documento ("_s + nativePath(path) + u"): "_s
                        + file.errorString());
    return file.readAll();
}

QDateTime printedAt(const QString &text)
{
    if (text.isEmpty())
        return QDateTime::currentDateTime();
    const QDateTime at = QDateTime::fromString(text, Qt::ISODate);
    if (!at.isValid() || text.size() != 19)
        throw UsageError(u"data e hora inválidas em --data: "_s + text
                         + u" (esperado AAAA-MM-DDTHH:MM:SS)"_s);
    return at;
}

/// Writes the file whole or not at all: a failure leaves an existing file as it was.
void saveFile(const QString &path, const QByteArray &bytes, const QString &what)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw ToolError(u"não foi possível gravar "_s + what + u" em "_s + nativePath(path)
                        + u": "_s + file.errorString());
}

/// Sends the bytes as one raw job; a refusal or a job error is a ToolError.
void sendToQueue(const QString &queue, const QByteArray &bytes)
{
    bool printed = false;
    try {
        printed = RawPrinter(queue).printLines({bytes});
    } catch (const PrintJobError &e) {
        QString text = u"a fila "_s + queue + u" não aceitou o trabalho: "_s + e.message();
        if (!e.detail().isEmpty())
            text += u" ("_s + e.detail() + u')';
        throw ToolError(text);
    }
    if (!printed)
        throw ToolError(u"a fila "_s + queue
                        + u" recusou a página ou os dados do trabalho (Erro na impresão, tente "
                          "novamente)"_s);
}

int runReceipt(const QStringList &args)
{
    QStringList optionArgs;
    const QStringList positional
            = splitPositional(args, &optionArgs, {"saida", "fila", "png", "data"});
    const Options options = Options::parse(
            optionArgs, {{"saida", true}, {"fila", true}, {"png", true}, {"data", true}});
    if (options.has("help")) {
        printText(kReceiptHelp);
        return Success;
    }
    if (positional.isEmpty())
        throw UsageError(u"falta o arquivo do CF-e ou da NFC-e autorizado"_s);
    if (positional.size() > 1)
        throw UsageError(u"argumento inesperado: "_s + positional[1]);
    for (const char *name : {"saida", "fila", "png"})
        if (options.has(name) && options.value(name).isEmpty())
            throw UsageError(u"falta o valor da opção --"_s + QLatin1String(name));
    const QDateTime at = printedAt(options.value("data"));

    const QString path = positional[0];
    const QByteArray bytes = readDocument(path);
    const std::optional<ReceiptDocument> document = ReceiptReader::parseXmlUtf8(bytes);
    if (!document)
        throw ToolError(nativePath(path)
                        + u" não é um CF-e SAT ou uma NFC-e autorizada que se possa imprimir "
                          "(Erro ao processar o XML do Cupom Fiscal.)"_s);

    QByteArray receipt;
    try {
        receipt = nfce::receiptBytes(bytes, *document, at);
    } catch (const ReceiptError &e) {
        throw ToolError(u"não foi possível montar o cupom de "_s + nativePath(path) + u": "_s
                        + e.message());
    }

    // Everything that can fail without side effects first: the preview, then the file.
    if (options.has("png")) {
        // main() starts the GUI module for --png; the drawing cannot do without it.
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            throw ToolError(u"a prévia PNG não está disponível nesta execução"_s);
        const QImage preview = escpos::render(receipt);
        QByteArray png;
        {
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            if (!preview.save(&buffer, "PNG"))
                throw ToolError(u"não foi possível desenhar a prévia do cupom"_s);
        }
        saveFile(options.value("png"), png, u"a prévia"_s);
    }
    const QString output = options.value("saida");
    if (!output.isEmpty() && output != u"-"_s)
        saveFile(output, receipt, u"o cupom"_s);
    if (options.has("fila"))
        sendToQueue(options.value("fila"), receipt);
    if (output == u"-"_s || (output.isEmpty() && !options.has("fila") && !options.has("png")))
        writeStdout(receipt);
    return Success;
}

/// A few lines and a cut, in the commands the receipt itself uses.
QByteArray testJob(const QString &queue)
{
    const QString now = QDateTime::currentDateTime().toString(u"dd/MM/yyyy HH:mm:ss"_s);
    QByteArray job = "\x1b@\x1b\x61\x31\x1b\x45\x01";
    job += "Balcor Emissor\n";
    job += "\x1b\x45";
    job += '\0';
    job += "Teste de impressora\n";
    job += (u"Fila: "_s + queue + u'\n').toLatin1();
    job += (now + u'\n').toLatin1();
    job += "\x1b\x61\x30\n\n\n\n\n\x1dV0\x1b@";
    return job;
}

int runPrinter(const QStringList &args)
{
    QStringList optionArgs;
    const QStringList positional = splitPositional(args, &optionArgs, {});
    const Options options = Options::parse(optionArgs, {});
    if (options.has("help")) {
        printText(kPrinterHelp);
        return Success;
    }
    if (positional.size() > 1)
        throw UsageError(u"argumento inesperado: "_s + positional[1]);
    const QString queue = positional.isEmpty() ? RawPrinter::defaultQueue() : positional[0];
    if (queue.trimmed().isEmpty())
        throw UsageError(u"nome de fila vazio"_s);

    sendToQueue(queue, testJob(queue));
    printText(u"A fila "_s + queue + u" existe e aceitou o trabalho de teste.\n"_s);
    return Success;
}

} // namespace

int runRecibo(const QStringList &args)
{
    return runReceipt(args);
}

int runImpressora(const QStringList &args)
{
    return runPrinter(args);
}

} // namespace balcor::tool
