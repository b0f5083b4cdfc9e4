// balcor-tool sat: talks to the SAT library the way the app does (SatService's loader and calls),
// so an installer can check a device and its library before the shop's first sale.

#include "commands.h"
#include "tool_support.h"

#include "models/unit.h"
#include "platform/sat_library.h"
#include "services/sat_service.h"
#include "services/text_decoding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>

using namespace Qt::StringLiterals;

namespace balcor::tool {

namespace {

const QString kGroupHelp
        = u"Uso: balcor-tool sat <comando> [opções]\n\n"
          "Comandos:\n"
          "  enviar         Envia o XML de dados da venda ao SAT (EnviarDadosVenda)\n"
          "  cancelar       Cancela a última venda no SAT (CancelarUltimaVenda)\n"
          "  consultar      Verifica se o SAT está em operação (ConsultarSAT)\n"
          "  consultar-sessao\n"
          "                 Mostra a resposta que o SAT deu a uma sessão anterior\n"
          "                 (ConsultarNumeroSessao)\n\n"
          "Use \"balcor-tool sat <comando> --help\" para ver as opções.\n"_s;

const QString kLibraryHelp
        = u"  --biblioteca ARQUIVO  a biblioteca do fabricante do SAT (libsatid.dll ou\n"
          "                        libsatid.so); sem esta opção vale a regra do Balcor\n"
          "                        Emissor a partir da pasta da ferramenta, instalada junto\n"
          "                        do programa (nunca a pasta atual): dlls/libsatid.* no\n"
          "                        ambiente de testes, data/assets/dlls/libsatid.* em\n"
          "                        produção\n"
          "  --ambiente AMBIENTE   producao ou teste (padrão: teste); só escolhe a biblioteca\n"
          "                        quando --biblioteca não é dada\n"
          "  --sessao NÚMERO       o número de sessão, de 1 a 999999; sem esta opção é\n"
          "                        sorteado um número de cinco dígitos\n"
          "  -h, --help            mostra esta ajuda\n"_s;

const QString kCodeHelp
        = u"  --codigo-arquivo ARQUIVO\n"
          "                        o arquivo cuja primeira linha é o código de ativação do\n"
          "                        SAT, ou - para lê-lo da entrada padrão (o código nunca vai\n"
          "                        na linha de comando nem é mostrado na saída)\n"_s;

QString outputHelp(const QString &successCode)
{
    return u"\nA resposta do SAT sai na saída padrão, um campo por linha, nome=valor, na ordem\n"
           "recebida (numeroSessao, EEEEE, CCCC, mensagem, cod, mensagemSEFAZ,\n"
           "arquivoCFeBase64, timeStamp, chaveConsulta, valorTotalCFe, CPFCNPJValue,\n"
           "assinaturaQRCODE; um campo que o SAT não enviou não aparece), mais xml= com o\n"
           "documento de arquivoCFeBase64 decodificado. Dentro de um valor, as quebras de\n"
           "linha aparecem como \\n e \\r e a barra invertida como \\\\.\n"
           "Saída 0 quando o SAT responde "_s
            + successCode
            + u"; 1 quando responde outro código ou a chamada\n"
              "falha; 2 quando a linha de comando é inválida.\n"_s;
}

const QString kSendHelp
        = u"Uso: balcor-tool sat enviar [--biblioteca ARQUIVO] --codigo-arquivo ARQUIVO\n"
          "                            [opções] VENDA.xml\n\n"
          "Envia ao SAT o XML de dados da venda (UTF-8) como o Balcor Emissor o envia e mostra\n"
          "a resposta. \"balcor-tool cfe venda\" monta o XML.\n\n"
          "Opções:\n"_s
        + kCodeHelp + kLibraryHelp + outputHelp(u"06000"_s);

const QString kCancelHelp
        = u"Uso: balcor-tool sat cancelar [--biblioteca ARQUIVO] --codigo-arquivo ARQUIVO\n"
          "                              --chave CHAVE [opções] CANCELAMENTO.xml\n\n"
          "Cancela no SAT a última venda, de chave CHAVE, com o XML de cancelamento (UTF-8)\n"
          "como o Balcor Emissor o faz e mostra a resposta. \"balcor-tool cfe cancelamento\"\n"
          "monta o XML.\n\n"
          "Opções:\n"_s
        + kCodeHelp
        + u"  --chave CHAVE         a chave de acesso da venda: 44 dígitos, com ou sem o\n"
          "                        prefixo \"CFe\"\n"_s
        + kLibraryHelp + outputHelp(u"07000"_s);

const QString kQueryHelp = u"Uso: balcor-tool sat consultar [--biblioteca ARQUIVO] [opções]\n\n"
                           "Pergunta ao SAT se ele está em operação e mostra a resposta.\n\n"
                           "Opções:\n"_s
        + kLibraryHelp + outputHelp(u"08000"_s);

const QString kSessionQueryHelp
        = u"Uso: balcor-tool sat consultar-sessao [--biblioteca ARQUIVO]\n"
          "                                      --codigo-arquivo ARQUIVO\n"
          "                                      [opções] NÚMERO\n\n"
          "Pede ao SAT a resposta que ele deu à sessão NÚMERO (uma venda ou um cancelamento\n"
          "cuja resposta não chegou) e a mostra como \"sat enviar\" e \"sat cancelar\"; a\n"
          "consulta usa um número de sessão próprio (--sessao).\n\n"
          "Opções:\n"_s
        + kCodeHelp + kLibraryHelp
        + u"\nA resposta do SAT sai na saída padrão como em \"sat enviar\". Saída 0 quando o\n"
          "SAT devolve a resposta de uma venda ou de um cancelamento (com o código que ela\n"
          "tiver); 1 quando responde outro código (11003: a sessão não existe) ou a chamada\n"
          "falha; 2 quando a linha de comando é inválida.\n"_s;

// Fields that carry the device's documents: masking the activation code in them could only
// corrupt them, and a device has no reason to put the code there.
const QStringList kDocumentFields = {u"arquivoCFeBase64"_s, u"xml"_s, u"assinaturaQRCODE"_s};

struct CommandLine
{
    Options options;
    QStringList files;
};

/// Options as Options::parse reads them, plus the file names among them: an argument that is
/// neither an option nor the value of one.
CommandLine parseCommandLine(const QStringList &args, std::initializer_list<OptionDef> defs)
{
    QStringList optionArgs;
    QStringList files;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (!arg.startsWith(u'-')) {
            files.append(arg);
            continue;
        }
        optionArgs.append(arg);
        if (!arg.startsWith(u"--"_s) || arg.contains(u'=') || i + 1 >= args.size())
            continue;
        // The value goes with its option even when it starts with "-" (a code may).
        const QStringView name = QStringView(arg).sliced(2);
        for (const OptionDef &def : defs) {
            if (def.takesValue && name == QLatin1String(def.name)) {
                optionArgs.append(args[++i]);
                break;
            }
        }
    }
    return {Options::parse(optionArgs, defs), files};
}

QString singleFile(const CommandLine &line, const QString &what)
{
    if (line.files.isEmpty())
        throw UsageError(u"falta o arquivo "_s + what);
    if (line.files.size() > 1)
        throw UsageError(u"argumento inesperado: "_s + line.files[1]);
    return line.files[0];
}

void noFiles(const CommandLine &line)
{
    if (!line.files.isEmpty())
        throw UsageError(u"argumento inesperado: "_s + line.files[0]);
}

std::optional<qint64> environment(const Options &options)
{
    if (!options.has("ambiente"))
        return 2;
    const QString name = options.value("ambiente");
    if (name == u"producao"_s || name == u"produção"_s)
        return 1;
    if (name == u"teste"_s)
        return 2;
    throw UsageError(u"ambiente inválido: "_s + name + u" (use producao ou teste)"_s);
}

int parseSessionNumber(const QString &text)
{
    bool digitsOnly = !text.isEmpty() && text.size() <= 6;
    for (const QChar c : text)
        digitsOnly = digitsOnly && c >= u'0' && c <= u'9';
    const int number = digitsOnly ? text.toInt() : 0;
    if (number < 1)
        throw UsageError(u"número de sessão inválido: "_s + text + u" (use de 1 a 999999)"_s);
    return number;
}

int sessionNumber(const Options &options)
{
    if (!options.has("sessao"))
        // The tool keeps no history of its own; a device that remembers the number answers
        // "already used" and the next run draws another.
        return SatService::drawSessionNumber(
                {}, [](quint32 bound) { return QRandomGenerator::global()->bounded(bound); });
    return parseSessionNumber(options.value("sessao"));
}

/// The library file: the one named, or the one the program would open for that environment.
QString libraryFile(const Options &options, std::optional<qint64> envId)
{
    QString path;
    if (options.has("biblioteca")) {
        // Absolute, so that a bare file name means the file in this folder and not a search of
        // the system's library folders.
        path = QDir::toNativeSeparators(
                QFileInfo(options.required("biblioteca")).absoluteFilePath());
    } else {
        // The tool is installed beside the program, so its own folder is the program's. The
        // working directory is whatever folder the technician happens to be in: a library
        // planted there would receive the activation code.
        try {
            path = SatService::installedLibraryPath(envId);
        } catch (const SatError &e) {
            throw ToolError(e.message());
        }
    }
    // The loader would also try other spellings of a missing name (lib prefix, suffixes) and
    // could open some other library than the one asked for.
    if (!QFileInfo(path).isFile())
        throw ToolError(u"O arquivo "_s + path + u" não foi encontrado"_s);
    return path;
}

QString readDocument(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ToolError(u"não foi possível ler o documento ("_s + QDir::toNativeSeparators(path)
                        + u"): "_s + file.errorString());
    const QByteArray bytes = file.readAll();
    // Sent byte for byte: a document in another encoding would reach the device altered.
    if (!TextDecoding::isValidUtf8(bytes))
        throw ToolError(u"o documento "_s + QDir::toNativeSeparators(path)
                        + u" não está em UTF-8, a codificação que o SAT exige"_s);
    return QString::fromUtf8(bytes);
}

QString maskCode(QString text, const QString &code)
{
    if (!code.isEmpty())
        text.replace(code, u"********"_s);
    return text;
}

/// Keeps every value on its own line, reversibly.
QString escapeValue(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        if (c == u'\\')
            out += u"\\\\"_s;
        else if (c == u'\n')
            out += u"\\n"_s;
        else if (c == u'\r')
            out += u"\\r"_s;
        else
            out += c;
    }
    return out;
}

void printAnswer(const SatAnswer &answer, const QString &code)
{
    QString text;
    for (const auto &[name, value] : answer.fields()) {
        const QString shown = kDocumentFields.contains(name) ? value : maskCode(value, code);
        text += name + u'=' + escapeValue(shown) + u'\n';
    }
    writeStdout(text.toUtf8());
}

/// Exit code of an answer: success only for the operation's success code; otherwise the device's
/// own words on stderr.
int outcome(const SatAnswer &answer, const QString &successCode, const QString &code)
{
    const QString result = answer.value(u"EEEEE");
    if (result == successCode)
        return Success;
    QString message = answer.value(u"mensagem");
    // A five-field error answer has its message where CCCC would be.
    if (message.isEmpty())
        message = answer.value(u"CCCC");
    QString text = u"o SAT respondeu com o código "_s + (result.isEmpty() ? u"(vazio)"_s : result);
    if (!message.isEmpty())
        text += u": "_s + message;
    printError(maskCode(text, code));
    return Failure;
}

// The failures of a call, in the tool's words.

ToolError cannotLoad(const QString &reason)
{
    // The file is there (checked before): the loader's reason says what is wrong with it.
    return ToolError(u"não foi possível carregar a biblioteca do SAT: "_s + reason);
}

ToolError missingFunction(const char *function)
{
    return ToolError(u"a biblioteca do SAT não tem a função "_s + QLatin1String(function));
}

ToolError nullAnswer(const char *function, int session)
{
    return ToolError(QLatin1String(function)
                     + u" não devolveu resposta (ponteiro nulo) na sessão "_s
                     + QString::number(session));
}

ToolError tooManyFields(const char *function, int session)
{
    return ToolError(u"a resposta de "_s + QLatin1String(function) + u" na sessão "_s
                     + QString::number(session)
                     + u" tem mais de 12 campos preenchidos e não pode ser lida"_s);
}

const QString kBadDocument = u"o documento da resposta (arquivoCFeBase64) não é Base64 válido"_s;

ToolError callError(const SatError &e, const char *function, int session, const QString &code)
{
    switch (e.reason()) {
    case SatError::Reason::LibraryNotFound:
        return cannotLoad(e.detail().isEmpty() ? e.message() : e.detail());
    case SatError::Reason::MissingFunction:
        return missingFunction(function);
    case SatError::Reason::NullAnswer:
        return nullAnswer(function, session);
    case SatError::Reason::TooManyFields:
        return tooManyFields(function, session);
    case SatError::Reason::BadDocument:
        return ToolError(kBadDocument);
    case SatError::Reason::NoUnit:
    case SatError::Reason::NoAccessKey:
        break;
    }
    return ToolError(maskCode(e.message(), code));
}

// The device call of the enviar and cancelar commands: the library by the app's rule for the
// environment, a unit holding the activation code, the answer as SatService gives it.
struct DeviceCall
{
    int session;
    std::optional<qint64> envId;
    QString library;
};

DeviceCall prepareCall(const Options &options)
{
    DeviceCall call;
    call.session = sessionNumber(options);
    call.envId = environment(options);
    call.library = libraryFile(options, call.envId);
    return call;
}

template<class Call>
SatAnswer callDevice(const DeviceCall &call, const QString &code, const char *function, Call invoke)
{
    Unit unit;
    unit.envId = call.envId;
    unit.satActivationCode = code;
    try {
        const SatService sat(unit, call.library);
        return invoke(sat);
    } catch (const SatError &e) {
        throw callError(e, function, call.session, code);
    }
}

/// The activation code from the file of --codigo-arquivo, or standard input for "-": on the
/// command line it would sit in the shell's history and in every process list.
QString activationCode(const Options &options)
{
    if (options.has("codigo"))
        throw UsageError(u"o código de ativação não vai na linha de comando (fica no histórico e "
                         "na lista de processos): use --codigo-arquivo ARQUIVO, ou "
                         "--codigo-arquivo - para lê-lo da entrada padrão"_s);
    const QString path = options.required("codigo-arquivo");
    QFile file;
    const bool opened = path == u"-"_s ? file.open(stdin, QIODevice::ReadOnly)
                                       : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened)
        throw ToolError(u"não foi possível ler o código de ativação ("_s
                        + QDir::toNativeSeparators(path) + u"): "_s + file.errorString());
    // The first line, without its line break; nothing else of the file is read.
    QByteArray line = file.readLine(1024);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty())
        throw UsageError(u"o código de ativação está vazio ("_s + QDir::toNativeSeparators(path)
                         + u")"_s);
    return QString::fromUtf8(line);
}

int runSend(const QStringList &args)
{
    const CommandLine line = parseCommandLine(args,
                                              {{"biblioteca", true},
                                               {"codigo", true},
                                               {"codigo-arquivo", true},
                                               {"ambiente", true},
                                               {"sessao", true}});
    if (line.options.has("help")) {
        printText(kSendHelp);
        return Success;
    }
    const QString code = activationCode(line.options);
    const QString documentPath = singleFile(line, u"da venda (VENDA.xml)"_s);
    const DeviceCall call = prepareCall(line.options);
    const QString document = readDocument(documentPath);
    SatAnswer answer = callDevice(call, code, "EnviarDadosVenda", [&](const SatService &sat) {
        return sat.enviarDados(call.session, code, document);
    });
    // The app decodes the authorised sale later, when it lays out the receipt; the tool shows
    // it at once, by the rule of the cancellation. A bad document does not hide the answer:
    // the device has already issued the sale.
    bool documentDecoded = true;
    try {
        SatService::decodeDocument(answer);
    } catch (const SatError &) {
        documentDecoded = false;
    }
    printAnswer(answer, code);
    if (!documentDecoded) {
        printError(kBadDocument);
        return Failure;
    }
    return outcome(answer, u"06000"_s, code);
}

int runCancel(const QStringList &args)
{
    const CommandLine line = parseCommandLine(args,
                                              {{"biblioteca", true},
                                               {"codigo", true},
                                               {"codigo-arquivo", true},
                                               {"chave", true},
                                               {"ambiente", true},
                                               {"sessao", true}});
    if (line.options.has("help")) {
        printText(kCancelHelp);
        return Success;
    }
    const QString code = activationCode(line.options);
    const QString givenKey = line.options.required("chave");
    const QString documentPath = singleFile(line, u"de cancelamento (CANCELAMENTO.xml)"_s);
    // The SAT answer gives the key as "CFe" + digits; SatService adds the prefix itself.
    const QString key = accessKeyDigits(givenKey);
    const DeviceCall call = prepareCall(line.options);
    const QString document = readDocument(documentPath);
    // The cancellation takes the activation code from the unit, as the app's does.
    const SatAnswer answer
            = callDevice(call, code, "CancelarUltimaVenda", [&](const SatService &sat) {
                  return sat.CancelarUltimaVenda(call.session, key, document);
              });
    printAnswer(answer, code);
    return outcome(answer, u"07000"_s, code);
}

// A function SatService does not call, straight through the library as the app's loader opens it.
template<class Function, class Invoke>
SatAnswer callLibrary(const QString &library, const char *name, int session, Invoke invoke)
{
    QString reason;
    const std::unique_ptr<SatLibrary> sat = SatLibrary::open(library, &reason);
    if (!sat)
        throw cannotLoad(reason);
    const auto function = reinterpret_cast<Function>(sat->resolve(name));
    if (!function)
        throw missingFunction(name);
    const char *raw = invoke(function);
    if (!raw)
        throw nullAnswer(name, session);
    try {
        // Read at once: the text belongs to the library until its next call.
        return SatService::parseAnswer(QByteArrayView(raw, qsizetype(std::strlen(raw))));
    } catch (const SatError &) {
        throw tooManyFields(name, session);
    }
}

int runQuery(const QStringList &args)
{
    const CommandLine line
            = parseCommandLine(args, {{"biblioteca", true}, {"ambiente", true}, {"sessao", true}});
    if (line.options.has("help")) {
        printText(kQueryHelp);
        return Success;
    }
    noFiles(line);
    const int session = sessionNumber(line.options);
    const QString library = libraryFile(line.options, environment(line.options));
    const SatAnswer answer = callLibrary<SatLibrary::ConsultarSATFunction>(
            library, "ConsultarSAT", session, [&](auto query) { return query(session); });
    printAnswer(answer, {});
    return outcome(answer, u"08000"_s, {});
}

int runSessionQuery(const QStringList &args)
{
    const CommandLine line = parseCommandLine(args,
                                              {{"biblioteca", true},
                                               {"codigo", true},
                                               {"codigo-arquivo", true},
                                               {"ambiente", true},
                                               {"sessao", true}});
    if (line.options.has("help")) {
        printText(kSessionQueryHelp);
        return Success;
    }
    const QString code = activationCode(line.options);
    if (line.files.isEmpty())
        throw UsageError(u"falta o número da sessão a consultar"_s);
    if (line.files.size() > 1)
        throw UsageError(u"argumento inesperado: "_s + line.files[1]);
    const int queried = parseSessionNumber(line.files[0]);
    const DeviceCall call = prepareCall(line.options);
    // The call the journal makes to recover an answer whose reply was lost.
    SatAnswer answer = callDevice(call, code, "ConsultarNumeroSessao", [&](const SatService &sat) {
        return SatService::parseAnswer(sat.consultarNumeroSessao(call.session, code, queried));
    });
    // The recovered answer is a sale's or a cancellation's, shown as "sat enviar" shows one.
    bool documentDecoded = true;
    try {
        SatService::decodeDocument(answer);
    } catch (const SatError &) {
        documentDecoded = false;
    }
    printAnswer(answer, code);
    if (!documentDecoded) {
        printError(kBadDocument);
        return Failure;
    }
    const QString result = answer.value(u"EEEEE");
    if (result.size() == 5 && (result.startsWith(u"06"_s) || result.startsWith(u"07"_s)))
        return Success;
    // Neither a sale's nor a cancellation's answer (an 11xxx code, or text without one): the
    // device's own words on stderr, as for any refusal.
    return outcome(answer, u"06000"_s, code);
}

} // namespace

int runSat(const QStringList &args)
{
    return runSubcommand(u"sat"_s, args, kGroupHelp,
                         u"enviar, cancelar, consultar ou consultar-sessao"_s,
                         {{"enviar", &runSend},
                          {"cancelar", &runCancel},
                          {"consultar", &runQuery},
                          {"consultar-sessao", &runSessionQuery}});
}

} // namespace balcor::tool
