// balcor-tool: the command-line companion of Balcor Emissor for installers and support. It runs
// the app's own services on files, so what it prints is what the app would do.

#include "commands.h"
#include "tool_support.h"

#include "build_config.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstring>
#include <exception>
#include <memory>

using namespace Qt::StringLiterals;
using namespace balcor::tool;

namespace {

const CommandGroup kGroups[] = {
        {"cfe", "Monta os documentos do CF-e SAT (venda e cancelamento) a partir de arquivos JSON",
         &runCfe},
        {"sat", "Conversa com a biblioteca do SAT: envia, cancela e consulta", &runSat},
        {"recibo", "Monta o cupom de um CF-e ou NFC-e autorizado: bytes, impressão ou prévia PNG",
         &runRecibo},
        {"impressora", "Verifica se uma fila de impressão existe e aceita um trabalho",
         &runImpressora},
        {"nfce", "Monta e assina a NFC-e de uma venda e o seu DANFE", &runNfce},
        {"certificado", "Verifica um certificado A1 (.pfx) e o instala nos dados locais",
         &runCertificado},
        {"diario",
         "Mostra o diário fiscal dos dados locais e exporta os documentos de uma operação",
         &runDiario},
};

QString helpText()
{
    QString text = u"balcor-tool "_s + QString::fromUtf8(balcor::build::kVersion)
            + u" — ferramenta de linha de comando do Balcor Emissor\n\n"
              "Uso: balcor-tool <grupo> <comando> [opções]\n\nGrupos:\n"_s;
    for (const CommandGroup &group : kGroups)
        text += u"  "_s + QString::fromLatin1(group.name).leftJustified(14)
                + QString::fromUtf8(group.summary) + u'\n';
    text += u"\nUse \"balcor-tool <grupo> --help\" para ver os comandos de cada grupo.\n"
            "Saída 0: sucesso; 1: falha; 2: linha de comando inválida.\n"_s;
    return text;
}

// Qt's own messages (a library's warning) go the way of the tool's lines. Qt would write them in
// the ANSI code page on Windows, or to the debugger channel when stderr is not a console.
void writeQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    printText(qFormatLogMessage(type, context, message) + u'\n', stderr);
}

} // namespace

int main(int argc, char *argv[])
{
    // The receipt preview (recibo --png) draws text, which takes the GUI module's fonts; no
    // window is shown, on the platform the build names (offscreen, or Windows's own: see
    // CMakeLists.txt). The other commands stay clear of the GUI module.
    bool drawsPreview = false;
    const bool mayPreview = argc > 1
            && (std::strcmp(argv[1], "recibo") == 0 || std::strcmp(argv[1], "nfce") == 0);
    for (int i = 2; mayPreview && i < argc; ++i)
        drawsPreview = drawsPreview || std::strncmp(argv[i], "--png", 5) == 0;
    qInstallMessageHandler(&writeQtMessage);
    std::unique_ptr<QCoreApplication> app;
    if (drawsPreview) {
        qputenv("QT_QPA_PLATFORM", BALCOR_TOOL_PREVIEW_PLATFORM);
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(u"balcor-tool"_s);
    QCoreApplication::setApplicationVersion(QString::fromUtf8(balcor::build::kVersion));

    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) {
        printError(u"falta o grupo de comandos"_s);
        printText(helpText(), stderr);
        return BadUsage;
    }
    if (args[0] == u"--help"_s || args[0] == u"-h"_s || args[0] == u"ajuda"_s) {
        printText(helpText());
        return Success;
    }
    if (args[0] == u"--version"_s) {
        printText(u"balcor-tool "_s + QCoreApplication::applicationVersion() + u'\n');
        return Success;
    }

    for (const CommandGroup &group : kGroups) {
        if (args[0] != QLatin1String(group.name))
            continue;
        try {
            return group.run(args.mid(1));
        } catch (const UsageError &e) {
            printError(QString::fromUtf8(e.what()));
            printError(u"use \"balcor-tool "_s + QLatin1String(group.name)
                       + u" --help\" para ver o uso"_s);
            return BadUsage;
        } catch (const ToolError &e) {
            printError(QString::fromUtf8(e.what()));
            return Failure;
        } catch (const std::exception &e) {
            printError(u"erro inesperado: "_s + QString::fromUtf8(e.what()));
            return Failure;
        }
    }
    printError(u"grupo de comandos desconhecido: "_s + args[0]);
    printError(u"use \"balcor-tool --help\" para ver os grupos"_s);
    return BadUsage;
}
