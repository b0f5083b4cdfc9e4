// balcor-tool nfce and certificado: the NFC-e built, signed and laid out by the app's own
// services from files, and the check of an A1 certificate an installer is about to install.

#include "commands.h"
#include "tool_support.h"

#include "escpos_render.h"
#include "models/errors.h"
#include "models/product.h"
#include "models/record_adapters.h"
#include "models/sale.h"
#include "models/store_codec.h"
#include "models/unit.h"
#include "platform/key_protector.h"
#include "platform/local_store.h"
#include "services/escpos_writer.h"
#include "services/nfce/a1_certificate.h"
#include "services/nfce/access_key.h"
#include "services/nfce/certificate_store.h"
#include "services/nfce/danfe_nfce.h"
#include "services/nfce/note_issuer.h"
#include "services/nfce/sefaz_client.h"
#include "services/nfce/xml_signer.h"
#include "services/raw_printer.h"
#include "services/settings.h"
#include "services/storage_service.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QSaveFile>
#include <QSslCertificate>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <exception>
#include <optional>

using namespace Qt::StringLiterals;

namespace balcor::tool {

namespace {

const QString kNfceHelp
        = u"Uso: balcor-tool nfce <comando> [opções]\n\n"
          "Comandos:\n"
          "  nota           Monta e assina a NFC-e de uma venda (com QR Code e infNFeSupl)\n"
          "  danfe          Monta o DANFE NFC-e de uma nota: bytes, impressão ou prévia PNG\n"
          "  status         Pergunta à SEFAZ se o serviço da NFC-e está em operação\n"
          "  enviar         Envia uma NFC-e assinada para autorização e grava o nfeProc\n"
          "  consultar      Consulta a situação de uma NFC-e pela chave de acesso\n"
          "  cancelar       Cancela uma NFC-e autorizada na SEFAZ (ou a substitui)\n"
          "  inutilizar     (recusado: a SEFAZ-SP não inutiliza mais números de NFC-e)\n\n"
          "Use \"balcor-tool nfce <comando> --help\" para ver as opções.\n"_s;

const QString kNoteHelp
        = u"Uso: balcor-tool nfce nota --unidade UNIDADE.json --produtos PRODUTOS.json\n"
          "         --certificado A1.pfx --serie N --numero N --cnf NNNNNNNN\n"
          "         --emissao AAAA-MM-DDTHH:MM:SS-03:00 [--contingencia JUSTIFICATIVA]\n"
          "         [--config ARQUIVO] VENDA.json\n\n"
          "Monta a NFC-e (modelo 65, leiaute 4.00) da venda como o Balcor Emissor a monta,\n"
          "assina com o certificado A1, confere a assinatura e escreve a nota com infNFeSupl na\n"
          "saída padrão. A senha do certificado é lida da entrada padrão (uma linha).\n\n"
          "Opções:\n"
          "  --unidade ARQUIVO     a unidade como vem em \"company\" na resposta do login\n"
          "  --produtos ARQUIVO    o catálogo como GET /products o devolve\n"
          "  --certificado ARQUIVO o certificado A1 (.pfx/.p12) da empresa da unidade\n"
          "  --serie N             a série (1 a 999)\n"
          "  --numero N            o número da nota (nNF, 1 a 999999999)\n"
          "  --cnf NNNNNNNN        o código numérico da chave (8 dígitos, diferente do número)\n"
          "  --emissao DATA_HORA   data e hora de emissão, ISO 8601 com o fuso (-03:00)\n"
          "  --contingencia TEXTO  emite em contingência offline (tpEmis 9) com esta\n"
          "                        justificativa (15 a 256 caracteres)\n"
          "  --config ARQUIVO      configurações no formato de balcor-emissor.ini (endereço do\n"
          "                        emitente, responsável técnico, versão e endereços do QR Code)\n"
          "  -h, --help            mostra esta ajuda\n"_s;

const QString kDanfeHelp
        = u"Uso: balcor-tool nfce danfe NOTA.xml [--output ARQUIVO] [--impressora FILA]\n"
          "                                       [--png IMAGEM.png]\n\n"
          "Monta o DANFE NFC-e de uma nota (NFe ou nfeProc) para a impressora térmica de 80 mm,\n"
          "como o Balcor Emissor o imprime; uma nota em contingência sai em duas vias. Sem\n"
          "opções, os bytes vão para a saída padrão.\n\n"
          "Opções:\n"
          "  --output ARQUIVO      grava os bytes ESC/POS em ARQUIVO\n"
          "  --impressora FILA     envia como trabalho bruto (RAW) à fila FILA\n"
          "  --png ARQUIVO         grava uma prévia do DANFE impresso em PNG\n"
          "  -h, --help            mostra esta ajuda\n"_s;

const QString kCertificateHelp
        = u"Uso: balcor-tool certificado verificar ARQUIVO.pfx [--unidade UNIDADE.json]\n"
          "     balcor-tool certificado instalar ARQUIVO.pfx [--cnpj CNPJ] [--pasta PASTA]\n"
          "                                      [--config ARQUIVO]\n\n"
          "Lê o certificado A1 (PKCS#12, inclusive os exportados pelo Windows com RC2-40) com\n"
          "a senha lida da entrada padrão e mostra titular, CNPJ, validade e se o Balcor Emissor\n"
          "o aceita (ou por quê não), em linhas nome=valor. Com --unidade, confere também se o\n"
          "CNPJ é da mesma empresa (mesma raiz de 8 dígitos) que o da unidade.\n"
          "Saída 0: aceito; 1: recusado ou ilegível.\n\n"
          "instalar confere o certificado do mesmo modo, para a unidade que entrou no sistema\n"
          "neste computador (ou, se nenhuma entrou ainda, para o CNPJ de --cnpj), e o guarda,\n"
          "com a senha, nos dados locais do Balcor Emissor, cifrado como os demais dados: é o\n"
          "que o botão \"Instalar certificado…\" do painel fiscal faz. A senha é lida da\n"
          "entrada padrão; o Balcor Emissor precisa estar fechado.\n"
          "  --cnpj CNPJ           CNPJ da unidade, quando nenhuma entrou no sistema ainda\n"
          "  --pasta PASTA         pasta dos dados locais (padrão: a do Balcor Emissor)\n"
          "  --config ARQUIVO      arquivo de configuração (padrão: balcor-emissor.ini ao lado\n"
          "                        da ferramenta)\n"
          "Saída 0: instalado; 1: recusado, ilegível ou não gravado.\n"_s;

const QString kStoreInUse = u"O Balcor Emissor está aberto e usando os dados locais; feche o "
                            "programa e tente de novo."_s;

// The options of every command that talks to the state's web services.
const QString kSefazOptionsHelp
        = u"  --certificado ARQUIVO o certificado A1 (.pfx/.p12) da empresa; a senha é lida da\n"
          "                        entrada padrão (uma linha)\n"
          "  --ambiente 1|2        1 produção, 2 homologação (padrão 2)\n"
          "  --url BASE            endereço dos serviços até /ws (padrão: o de SP do ambiente)\n"
          "  --ca ARQUIVO          certificados PEM confiáveis além dos do sistema e da raiz\n"
          "                        ICP-Brasil (o ca.pem do simulador)\n"
          "  --output ARQUIVO      grava o documento para o arquivo fiscal (o pedido assinado\n"
          "                        com a resposta da SEFAZ) quando registrado\n"
          "  -h, --help            mostra esta ajuda\n\n"
          "Saída: linhas nome=valor (resultado, cStat, xMotivo, xMsg, nProt, dhRecbto, chNFe);\n"
          "resultado é registrado, recusado, indisponivel, aguardar ou\n"
          "certificado-do-servidor-nao-confere (o servidor não é o da SEFAZ, ou --ca falta).\n"
          "Saída 0: registrado pela SEFAZ (100, 120 com alerta, 150); 1: recusado, serviço\n"
          "indisponível ou erro ao ler um arquivo; 2: opção ou argumento inválido.\n"_s;

const QString kCancelHelp
        = u"Uso: balcor-tool nfce cancelar CHAVE --protocolo N --justificativa TEXTO\n"
          "         [--substituta CHAVE] --certificado A1.pfx [--ambiente 1|2] [--url BASE]\n"
          "         [--ca ARQUIVO] [--output ARQUIVO]\n\n"
          "Cancela na SEFAZ (evento 110111) a NFC-e autorizada de chave CHAVE, até 30 minutos\n"
          "depois da autorização. Com --substituta, cancela por substituição (evento 110112):\n"
          "a nota emitida normalmente é substituída pela nota em contingência da mesma venda.\n"
          "Um cancelamento já registrado é reconhecido pela consulta da chave.\n\n"
          "Opções:\n"
          "  --protocolo N         o protocolo de autorização da nota (15 ou 17 dígitos)\n"
          "  --justificativa TEXTO o motivo do cancelamento (15 a 255 caracteres)\n"
          "  --substituta CHAVE    a chave da nota em contingência que substitui esta\n"_s
        + kSefazOptionsHelp;

const QString kVoidHelp
        = u"Uso: balcor-tool nfce inutilizar ...\n\n"
          "Recusado sempre: o Balcor Emissor emite para São Paulo, e a SEFAZ-SP não inutiliza\n"
          "mais números de NFC-e (Ajuste SINIEF 38/26, desde 01/11/2026; o serviço\n"
          "NFeInutilizacao4 foi desligado). Um número que a SEFAZ recusou fica como lacuna na\n"
          "numeração, sem pedido algum.\n"
          "Saída 1: recusado.\n"_s;

const QString kVoidRefused
        = u"a SEFAZ-SP não inutiliza mais números de NFC-e (Ajuste SINIEF 38/26, desde "
          "01/11/2026): um número pulado fica como lacuna na numeração e não se pede nada à "
          "SEFAZ"_s;

const QString kStatusHelp
        = u"Uso: balcor-tool nfce status --certificado A1.pfx [--ambiente 1|2] [--url BASE]\n"
          "         [--ca ARQUIVO]\n\n"
          "Pergunta à SEFAZ se o serviço da NFC-e está em operação (NFeStatusServico4), com o\n"
          "certificado A1 na conexão TLS. \"registrado\" e saída 0: em operação (107).\n\n"
          "Opções:\n"_s
        + kSefazOptionsHelp;

const QString kSendHelp
        = u"Uso: balcor-tool nfce enviar NOTA.xml --certificado A1.pfx [--output nfeProc.xml]\n"
          "         [--ambiente 1|2] [--url BASE] [--ca ARQUIVO]\n\n"
          "Envia uma NFC-e assinada (como \"balcor-tool nfce nota\" a escreve) para autorização\n"
          "síncrona (NFeAutorizacao4); --output grava o nfeProc (a nota com o protocolo). Em\n"
          "duplicidade ou resposta perdida, consulta a chave e adota o que a SEFAZ tem.\n\n"
          "Opções:\n"_s
        + kSefazOptionsHelp;

const QString kConsultHelp
        = u"Uso: balcor-tool nfce consultar CHAVE --certificado A1.pfx [--ambiente 1|2]\n"
          "         [--url BASE] [--ca ARQUIVO]\n\n"
          "Consulta a situação de uma NFC-e pela chave de acesso (NFeConsultaProtocolo4):\n"
          "\"registrado\" e saída 0 quando autorizada.\n\n"
          "Opções:\n"_s
        + kSefazOptionsHelp;

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

/// The options (with their values) and the positional arguments, apart.
QStringList splitPositional(const QStringList &args, QStringList *options,
                            std::initializer_list<const char *> optionsWithValue)
{
    QStringList positional;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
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

/// A subcommand's options, every one of which takes a value, and the arguments besides them.
struct CommandLine
{
    Options options;
    QStringList positional;
};

/// Parses a subcommand's arguments; on --help prints `help` and gives nothing.
std::optional<CommandLine> parseCommand(const QStringList &args,
                                        std::initializer_list<const char *> optionsWithValue,
                                        const QString &help)
{
    QStringList optionArgs;
    CommandLine line;
    line.positional = splitPositional(args, &optionArgs, optionsWithValue);
    std::vector<OptionDef> defs;
    for (const char *name : optionsWithValue)
        defs.push_back({name, true});
    line.options = Options::parse(optionArgs, defs);
    if (line.options.has("help")) {
        printText(help);
        return std::nullopt;
    }
    return line;
}

/// The one argument a subcommand works on; `missing` says what it is when absent.
QString singleArgument(const QStringList &positional, const QString &missing)
{
    if (positional.size() != 1)
        throw UsageError(positional.isEmpty() ? missing
                                              : u"argumento inesperado: "_s + positional[1]);
    return positional[0];
}

const Json &unwrap(const Json &json, const char *key)
{
    if (json.is_object() && json.contains(key) && json[key].is_object())
        return json[key];
    return json;
}

template<class T, class Read>
T readRecord(const QString &path, const QString &what, Read read)
{
    try {
        return read();
    } catch (const std::exception &e) {
        throw ToolError(what + u" inválida em "_s + nativePath(path) + u": "_s
                        + QString::fromUtf8(e.what()));
    }
}

QByteArray readFile(const QString &path, const QString &what, qsizetype limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ToolError(u"não foi possível ler "_s + what + u" ("_s + nativePath(path) + u"): "_s
                        + file.errorString());
    if (file.size() > limit)
        throw ToolError(what + u" é grande demais: "_s + nativePath(path));
    return file.readAll();
}

/// The password, one line of standard input; never echoed or logged.
QByteArray readPassword()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        throw ToolError(u"não foi possível ler a senha da entrada padrão"_s);
    QByteArray line = in.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

nfce::A1Certificate readCertificate(const QString &path)
{
    const QByteArray bytes = readFile(path, u"o certificado"_s, 1024 * 1024);
    try {
        return nfce::A1Certificate::fromPkcs12(bytes, readPassword());
    } catch (const nfce::CertificateError &e) {
        throw ToolError(u"certificado "_s + nativePath(path) + u": "_s + e.message());
    }
}

qint64 wholeNumber(const Options &options, const char *name, qint64 min, qint64 max)
{
    bool ok = false;
    const QString text = options.required(name);
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < min || value > max)
        throw UsageError(u"valor inválido em --"_s + QLatin1String(name) + u": "_s + text);
    return value;
}

int runNote(const QStringList &args)
{
    const auto line = parseCommand(args,
                                   {"unidade", "produtos", "certificado", "serie", "numero", "cnf",
                                    "emissao", "contingencia", "config"},
                                   kNoteHelp);
    if (!line)
        return Success;
    const Options &options = line->options;
    const QString argument = singleArgument(line->positional, u"falta o arquivo da venda"_s);
    nfce::NoteRequest request;
    request.serie = int(wholeNumber(options, "serie", 0, 999));
    request.number = wholeNumber(options, "numero", 1, 999999999);
    const QString cnf = options.required("cnf");
    if (cnf.size() != 8
        || !std::all_of(cnf.begin(), cnf.end(), [](QChar c) { return c.isDigit(); }))
        throw UsageError(u"--cnf deve ter 8 dígitos: "_s + cnf);
    request.cNF = cnf.toInt();
    const QString issued = options.required("emissao");
    request.issuedAt = QDateTime::fromString(issued, Qt::ISODate);
    if (!request.issuedAt.isValid() || request.issuedAt.timeSpec() != Qt::OffsetFromUTC)
        throw UsageError(u"--emissao deve ser AAAA-MM-DDTHH:MM:SS com o fuso (-03:00): "_s
                         + issued);
    if (options.has("contingencia"))
        request.contingency = nfce::Contingency {request.issuedAt, options.value("contingencia")};

    const Settings settings = loadSettings(options.value("config"));
    const QString unitPath = options.required("unidade");
    const QString productsPath = options.required("produtos");
    const Json unitJson = readJsonFile(unitPath, u"a unidade"_s);
    const Unit unit = readRecord<Unit>(unitPath, u"unidade"_s,
                                       [&] { return Unit::fromJson(unwrap(unitJson, "company")); });
    const Json productsJson = readJsonFile(productsPath, u"o catálogo de produtos"_s);
    const ProductList catalogue = readRecord<ProductList>(productsPath, u"catálogo"_s, [&] {
        const Json &array = productsJson.is_object() && productsJson.contains("products")
                ? productsJson["products"]
                : productsJson;
        return productsFromJsonArray(array);
    });
    const Json saleJson = readJsonFile(argument, u"a venda"_s);
    Sale sale = readRecord<Sale>(argument, u"venda"_s,
                                 [&] { return Sale::fromJson(unwrap(saleJson, "sale")); });

    const nfce::A1Certificate certificate = readCertificate(options.required("certificado"));
    const nfce::CertificateCheck check = certificate.check(unit.federalTaxId.value_or(QString()),
                                                           QDateTime::currentDateTimeUtc());
    if (!check.accepted)
        throw ToolError(u"o certificado não pode assinar notas desta unidade: "_s
                        + check.problems.join(u"; "_s));
    if (!check.warning.isEmpty())
        printError(u"aviso: "_s + check.warning);
    try {
        const nfce::IssuedNote note
                = nfce::NoteIssuer::issue(sale, unit, catalogue, settings, request, certificate);
        writeStdout(note.xml);
    } catch (const nfce::NoteError &e) {
        throw ToolError(u"a venda não pode virar NFC-e: "_s + QString::fromUtf8(e.what()));
    } catch (const nfce::SignatureError &e) {
        throw ToolError(u"a assinatura da nota falhou: "_s + QString::fromUtf8(e.what()));
    } catch (const nfce::CertificateError &e) {
        throw ToolError(e.message());
    }
    return Success;
}

void saveFile(const QString &path, const QByteArray &bytes, const QString &what)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw ToolError(u"não foi possível gravar "_s + what + u" em "_s + nativePath(path)
                        + u": "_s + file.errorString());
}

int runDanfe(const QStringList &args)
{
    const auto line = parseCommand(args, {"output", "impressora", "png"}, kDanfeHelp);
    if (!line)
        return Success;
    const Options &options = line->options;
    const QString argument = singleArgument(line->positional, u"falta o arquivo da NFC-e"_s);
    const QByteArray note = readFile(argument, u"a NFC-e"_s, 16 * 1024 * 1024);
    QByteArray receipt;
    try {
        receipt = nfce::DanfeNfce::receipt(note);
    } catch (const nfce::DanfeError &e) {
        throw ToolError(nativePath(argument) + u": "_s + QString::fromUtf8(e.what()));
    } catch (const ReceiptError &e) {
        throw ToolError(u"não foi possível montar o DANFE: "_s + e.message());
    }
    if (options.has("png")) {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            throw ToolError(u"a prévia PNG não está disponível nesta execução"_s);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!escpos::render(receipt).save(&buffer, "PNG"))
            throw ToolError(u"não foi possível desenhar a prévia do DANFE"_s);
        saveFile(options.value("png"), png, u"a prévia"_s);
    }
    if (options.has("output"))
        saveFile(options.value("output"), receipt, u"o DANFE"_s);
    if (options.has("impressora")) {
        bool printed = false;
        try {
            printed = RawPrinter(options.value("impressora")).printLines({receipt});
        } catch (const PrintJobError &e) {
            throw ToolError(u"a fila "_s + options.value("impressora")
                            + u" não aceitou o trabalho: "_s + e.message());
        }
        if (!printed)
            throw ToolError(u"a fila "_s + options.value("impressora") + u" recusou o trabalho"_s);
    }
    if (!options.has("output") && !options.has("impressora") && !options.has("png"))
        writeStdout(receipt);
    return Success;
}

// Talking to the state's web services, shared by the commands that do.

/// The certificate (password on standard input) and where the state is, from --certificado,
/// --ambiente, --url and --ca.
struct SefazConnection
{
    nfce::A1Certificate certificate;
    nfce::SefazEndpoint endpoint;
};

SefazConnection sefazConnection(const Options &options)
{
    int tpAmb = 2;
    if (options.has("ambiente")) {
        const QString text = options.value("ambiente");
        if (text != u"1"_s && text != u"2"_s)
            throw UsageError(u"--ambiente deve ser 1 (produção) ou 2 (homologação): "_s + text);
        tpAmb = text.toInt();
    }
    nfce::SefazEndpoint endpoint;
    endpoint.tpAmb = tpAmb;
    endpoint.baseUrl = nfce::SefazEndpoint::defaultUrl(tpAmb);
    if (options.has("url")) {
        const QUrl url(options.value("url"), QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != u"https"_s || url.host().isEmpty())
            throw UsageError(u"--url deve ser um endereço https até /ws: "_s
                             + options.value("url"));
        endpoint.baseUrl = url;
    }
    if (options.has("ca")) {
        readFile(options.value("ca"), u"os certificados confiáveis"_s, 1024 * 1024);
        endpoint.extraTrust = QSslCertificate::fromPath(options.value("ca"));
        if (endpoint.extraTrust.isEmpty())
            throw ToolError(u"nenhum certificado PEM em "_s + nativePath(options.value("ca")));
    }
    // Read last: the password is the one line of standard input.
    return {readCertificate(options.required("certificado")), endpoint};
}

/// Runs the client's request to its end. A request the client will not send is the user's to
/// fix; anything else raised is a fault of the tool and goes on up.
nfce::SefazResult runSefaz(QCoro::Task<nfce::SefazResult> task)
{
    struct Outcome
    {
        std::optional<nfce::SefazResult> result;
        std::exception_ptr error;
    };
    // QCoro::waitFor never returns when the task raises: the wrapper catches.
    auto wrapper = [](QCoro::Task<nfce::SefazResult> inner) -> QCoro::Task<Outcome> {
        Outcome outcome;
        try {
            outcome.result = co_await std::move(inner);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        co_return outcome;
    };
    Outcome outcome = QCoro::waitFor(wrapper(std::move(task)));
    try {
        if (outcome.error)
            std::rethrow_exception(outcome.error);
    } catch (const nfce::SefazRequestError &e) {
        throw UsageError(QString::fromUtf8(e.what()));
    }
    return *outcome.result;
}

/// The state's words on one line each: control characters never reach the terminal.
QString plainValue(const QString &value)
{
    QString out = value;
    for (QChar &c : out)
        if (c.category() == QChar::Other_Control)
            c = u' ';
    return out;
}

/// The result as name=value lines, the archive to --output when registered; the exit code.
int reportSefaz(const nfce::SefazResult &result, const Options &options)
{
    QString outcome;
    switch (result.outcome) {
    case nfce::SefazOutcome::Authorised:
        outcome = u"registrado"_s;
        break;
    case nfce::SefazOutcome::Refused:
        outcome = u"recusado"_s;
        break;
    case nfce::SefazOutcome::Unavailable:
        outcome = u"indisponivel"_s;
        break;
    case nfce::SefazOutcome::BackOff:
        outcome = u"aguardar"_s;
        break;
    case nfce::SefazOutcome::ServerNotTrusted:
        outcome = u"certificado-do-servidor-nao-confere"_s;
        break;
    }
    QString text = u"resultado="_s + outcome + u'\n';
    if (result.answer.cStat != 0)
        text += u"cStat="_s + QString::number(result.answer.cStat) + u"\nxMotivo="_s
                + plainValue(result.answer.xMotivo) + u'\n';
    for (const QString &message : result.answer.messages)
        text += u"xMsg="_s + plainValue(message) + u'\n';
    for (const auto &[name, value] : {std::pair {u"nProt"_s, result.answer.nProt},
                                      std::pair {u"dhRecbto"_s, result.answer.dhRecbto},
                                      std::pair {u"chNFe"_s, result.answer.chNFe}})
        if (!value.isEmpty())
            text += name + u'=' + plainValue(value) + u'\n';
    if (result.queried)
        text += u"consultado=sim\n"_s;
    if (!result.detail.isEmpty())
        text += u"detalhe="_s + plainValue(result.detail) + u'\n';
    const bool registered = result.outcome == nfce::SefazOutcome::Authorised;
    // Nothing to keep when the state holds another note under the number (539 adopted).
    if (registered && options.has("output") && !result.archive.isEmpty())
        saveFile(options.value("output"), result.archive, u"o documento"_s);
    writeStdout(text.toUtf8());
    return registered ? Success : Failure;
}

int runCancel(const QStringList &args)
{
    const auto line = parseCommand(args,
                                   {"protocolo", "justificativa", "substituta", "certificado",
                                    "ambiente", "url", "ca", "output"},
                                   kCancelHelp);
    if (!line)
        return Success;
    const Options &options = line->options;
    const QString argument = singleArgument(line->positional, u"falta a chave da NFC-e"_s);
    const QString key = argument;
    const QString protocol = options.required("protocolo");
    const QString reason = options.required("justificativa");
    const SefazConnection connection = sefazConnection(options);
    nfce::SefazClient client(connection.certificate, connection.endpoint);
    nfce::SefazResult result;
    if (options.has("substituta"))
        result = runSefaz(
                client.cancelBySubstitution(key, protocol, reason, options.value("substituta")));
    else
        result = runSefaz(client.cancel(key, protocol, reason));
    return reportSefaz(result, options);
}

int runVoid(const QStringList &args)
{
    // The options are not read: whatever they say, the one state this program emits for
    // has no voiding service any more, and nothing is sent.
    if (args.contains(u"--help"_s) || args.contains(u"-h"_s)) {
        printText(kVoidHelp);
        return Success;
    }
    throw ToolError(kVoidRefused);
}

int runStatus(const QStringList &args)
{
    const Options options = Options::parse(
            args, {{"certificado", true}, {"ambiente", true}, {"url", true}, {"ca", true}});
    if (options.has("help")) {
        printText(kStatusHelp);
        return Success;
    }
    const SefazConnection connection = sefazConnection(options);
    nfce::SefazClient client(connection.certificate, connection.endpoint);
    return reportSefaz(runSefaz(client.status()), options);
}

int runSend(const QStringList &args)
{
    const auto line
            = parseCommand(args, {"certificado", "ambiente", "url", "ca", "output"}, kSendHelp);
    if (!line)
        return Success;
    const Options &options = line->options;
    const QString argument
            = singleArgument(line->positional, u"falta o arquivo da NFC-e assinada"_s);
    const QByteArray note = readFile(argument, u"a NFC-e"_s, 1024 * 1024);
    if (!note.contains("<Signature"))
        throw ToolError(nativePath(argument) + u": a NFC-e não está assinada"_s);
    const SefazConnection connection = sefazConnection(options);
    nfce::SefazClient client(connection.certificate, connection.endpoint);
    nfce::SefazResult result = runSefaz(client.authorise(note));
    // What the archive keeps of an authorised note is its nfeProc.
    result.archive = result.nfeProc;
    return reportSefaz(result, options);
}

int runConsult(const QStringList &args)
{
    const auto line = parseCommand(args, {"certificado", "ambiente", "url", "ca"}, kConsultHelp);
    if (!line)
        return Success;
    const Options &options = line->options;
    const QString argument = singleArgument(line->positional, u"falta a chave de acesso"_s);
    QString key = argument;
    if (key.startsWith(u"NFe"_s))
        key.remove(0, 3);
    if (key.size() != 44 || !nfce::AccessKey::isValid(key))
        throw UsageError(u"chave de acesso inválida (44 dígitos, com o dígito verificador): "_s
                         + argument);
    const SefazConnection connection = sefazConnection(options);
    nfce::SefazClient client(connection.certificate, connection.endpoint);
    return reportSefaz(runSefaz(client.consult(key)), options);
}

int runVerifyCertificate(const QStringList &args)
{
    const auto line = parseCommand(args, {"unidade"}, kCertificateHelp);
    if (!line)
        return Success;
    const Options &options = line->options;
    const QString argument = singleArgument(line->positional, u"falta o arquivo do certificado"_s);
    const nfce::A1Certificate certificate = readCertificate(argument);
    QString unitCnpj = certificate.cnpj(); // without a unit, the company check has nothing to do
    if (options.has("unidade")) {
        const QString path = options.value("unidade");
        const Json json = readJsonFile(path, u"a unidade"_s);
        unitCnpj = readRecord<Unit>(path, u"unidade"_s, [&] {
                       return Unit::fromJson(unwrap(json, "company"));
                   }).federalTaxId.value_or(QString());
    }
    const nfce::CertificateCheck check
            = certificate.check(unitCnpj, QDateTime::currentDateTimeUtc());
    const QString format = u"yyyy-MM-ddTHH:mm:ssZ"_s;
    QString out = u"titular="_s + certificate.subject() + u"\ncnpj="_s + certificate.cnpj()
            + u"\nvalido_de="_s + certificate.notBefore().toUTC().toString(format)
            + u"\nvalido_ate="_s + certificate.notAfter().toUTC().toString(format) + u"\naceito="_s
            + (check.accepted ? u"sim"_s : u"nao"_s) + u'\n';
    for (const QString &problem : check.problems)
        out += u"motivo="_s + problem + u'\n';
    if (!check.warning.isEmpty())
        out += u"aviso="_s + check.warning + u'\n';
    printText(out);
    return check.accepted ? Success : Failure;
}

int runInstallCertificate(const QStringList &args)
{
    const auto line = parseCommand(args, {"cnpj", "pasta", "config"}, kCertificateHelp);
    if (!line)
        return Success;
    const Options &options = line->options;
    const QString argument = singleArgument(line->positional, u"falta o arquivo do certificado"_s);
    const QString path = argument;
    const QByteArray bytes = readFile(path, u"o certificado"_s, 1024 * 1024);
    const QByteArray password = readPassword();
    nfce::A1Certificate certificate;
    try {
        certificate = nfce::A1Certificate::fromPkcs12(bytes, password);
    } catch (const nfce::CertificateError &e) {
        throw ToolError(u"certificado "_s + nativePath(path) + u": "_s + e.message());
    }

    // The store the program opens; created when the program has not run here yet, so that an
    // installer can set the PC up before the first sign-in.
    const QString folder = options.has("pasta")
            ? options.value("pasta")
            : storeFolder(loadSettings(options.value("config")));
    if (!QDir().mkpath(folder))
        throw ToolError(u"não foi possível criar a pasta "_s + nativePath(folder));
    StoreCodecs codecs;
    registerRecordAdapters(codecs);
    KeychainKeyProtector keys;
    std::unique_ptr<LocalStore> store;
    try {
        store = LocalStore::open(folder, storeName(), codecs, keys);
    } catch (const StoreError &e) {
        throw ToolError(e.reason() == StoreError::Reason::InUse ? kStoreInUse : e.userMessage());
    }

    QString unitCnpj;
    const StoreValue unit = store->get(QString(StoreKey::unit));
    if (!unit.isNothing() && unit.asRecord<Unit>())
        unitCnpj = unit.asRecord<Unit>()->federalTaxId.value_or(QString());
    if (unitCnpj.isEmpty())
        unitCnpj = options.value("cnpj");
    if (unitCnpj.isEmpty())
        throw ToolError(u"nenhuma unidade entrou no sistema neste computador ainda: informe o "
                        "CNPJ da unidade com --cnpj"_s);

    const nfce::CertificateCheck check
            = certificate.check(unitCnpj, QDateTime::currentDateTimeUtc());
    const QString format = u"yyyy-MM-ddTHH:mm:ssZ"_s;
    QString out = u"titular="_s + certificate.subject() + u"\ncnpj="_s + certificate.cnpj()
            + u"\nvalido_ate="_s + certificate.notAfter().toUTC().toString(format) + u'\n';
    for (const QString &problem : check.problems)
        out += u"motivo="_s + problem + u'\n';
    if (!check.warning.isEmpty())
        out += u"aviso="_s + check.warning + u'\n';
    if (!check.accepted) {
        printText(out + u"instalado=nao\n"_s);
        return Failure;
    }
    try {
        nfce::CertificateStore::install(*store, bytes, password);
    } catch (const nfce::CertificateError &e) {
        throw ToolError(e.message());
    }
    printText(out + u"instalado=sim\n"_s);
    return Success;
}

} // namespace

int runNfce(const QStringList &args)
{
    return runSubcommand(u"nfce"_s, args, kNfceHelp,
                         u"nota, danfe, status, enviar, consultar, cancelar ou inutilizar"_s,
                         {{"nota", &runNote},
                          {"danfe", &runDanfe},
                          {"status", &runStatus},
                          {"enviar", &runSend},
                          {"consultar", &runConsult},
                          {"cancelar", &runCancel},
                          {"inutilizar", &runVoid}});
}

int runCertificado(const QStringList &args)
{
    return runSubcommand(
            u"certificado"_s, args, kCertificateHelp, u"verificar ou instalar"_s,
            {{"verificar", &runVerifyCertificate}, {"instalar", &runInstallCertificate}});
}

} // namespace balcor::tool
