// balcor-tool cfe: the CF-e SAT documents built from JSON files by the app's own NfcService.

#include "commands.h"
#include "tool_support.h"

#include "models/errors.h"
#include "models/product.h"
#include "models/sale.h"
#include "models/unit.h"
#include "services/nfc_service.h"

#include <QDir>

using namespace Qt::StringLiterals;

namespace balcor::tool {

namespace {

const QString kGroupHelp = u"Uso: balcor-tool cfe <comando> [opções]\n\n"
                           "Comandos:\n"
                           "  venda          Escreve o XML de dados da venda (CF-e SAT, leiaute "
                           "0.07)\n"
                           "  cancelamento   Escreve o XML de cancelamento de um CF-e\n\n"
                           "Use \"balcor-tool cfe <comando> --help\" para ver as opções.\n"_s;

const QString kConfigHelp
        = u"  --config ARQUIVO      configurações no formato de balcor-emissor.ini (CNPJ da\n"
          "                        software house e valores do ambiente de testes); sem esta\n"
          "                        opção vale o balcor-emissor.ini ao lado deste programa, se\n"
          "                        existir\n"
          "  -h, --help            mostra esta ajuda\n"_s;

const QString kSaleHelp
        = u"Uso: balcor-tool cfe venda --sale VENDA.json --unit UNIDADE.json "
          "--products PRODUTOS.json [--config ARQUIVO]\n\n"
          "Monta o XML de dados da venda exatamente como o Balcor Emissor o envia ao SAT e o\n"
          "escreve na saída padrão (UTF-8, sem quebra de linha no final).\n\n"
          "Opções:\n"
          "  --sale ARQUIVO        a venda como o back office a devolve: {\"sale\": {...}} ou o\n"
          "                        objeto da venda\n"
          "  --unit ARQUIVO        a unidade como vem em \"company\" na resposta do login (o\n"
          "                        objeto ou {\"company\": {...}})\n"
          "  --products ARQUIVO    o catálogo como GET /products o devolve: {\"products\": [...]}\n"_s
        + kConfigHelp;

const QString kCancelHelp
        = u"Uso: balcor-tool cfe cancelamento --chave CHAVE --unit UNIDADE.json "
          "[--config ARQUIVO]\n\n"
          "Monta o XML de cancelamento do CF-e de chave CHAVE, como o Balcor Emissor o envia ao\n"
          "SAT, e o escreve na saída padrão (UTF-8, sem quebra de linha no final).\n\n"
          "Opções:\n"
          "  --chave CHAVE         a chave de acesso do CF-e: 44 dígitos, com ou sem o prefixo\n"
          "                        \"CFe\"\n"
          "  --unit ARQUIVO        a unidade como vem em \"company\" na resposta do login (o\n"
          "                        objeto ou {\"company\": {...}})\n"_s
        + kConfigHelp;

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// The files may hold the answer of the back office as it comes or just the object inside it.
const Json &unwrap(const Json &json, const char *key)
{
    if (json.is_object() && json.contains(key) && json[key].is_object())
        return json[key];
    return json;
}

/// Runs a record reader, turning its type and format errors into the tool's message.
template<class Read>
auto readRecord(const QString &path, const QString &what, Read read)
{
    try {
        return read();
    } catch (const TypeError &e) {
        throw ToolError(what + u" inválida em "_s + nativePath(path) + u": "_s
                        + QString::fromUtf8(e.what()));
    } catch (const FormatError &e) {
        throw ToolError(what + u" inválida em "_s + nativePath(path) + u": "_s
                        + QString::fromUtf8(e.what()));
    }
}

Unit readUnit(const QString &path)
{
    const Json json = readJsonFile(path, u"a unidade"_s);
    return readRecord(path, u"unidade"_s, [&] { return Unit::fromJson(unwrap(json, "company")); });
}

Sale readSale(const QString &path)
{
    const Json json = readJsonFile(path, u"a venda"_s);
    return readRecord(path, u"venda"_s, [&] { return Sale::fromJson(unwrap(json, "sale")); });
}

ProductList readCatalogue(const QString &path)
{
    const Json json = readJsonFile(path, u"o catálogo de produtos"_s);
    const Json *array = &json;
    if (json.is_object() && json.contains("products"))
        array = &json["products"];
    if (!array->is_array())
        throw ToolError(u"catálogo inválido em "_s + nativePath(path)
                        + u": esperado {\"products\": [...]}"_s);
    try {
        return productsFromJsonArray(*array);
    } catch (const std::exception &e) {
        throw ToolError(u"catálogo inválido em "_s + nativePath(path) + u": "_s
                        + QString::fromUtf8(e.what()));
    }
}

QString documentErrorText(const DocumentError &e)
{
    if (e.reason() != DocumentError::Reason::UnknownProduct)
        return u"não foi possível montar o CF-e: "_s + QString::fromUtf8(e.what());
    QString item = e.itemId() ? u"item "_s + QString::number(*e.itemId()) : u"item sem código"_s;
    if (e.itemName())
        item += u" \""_s + *e.itemName() + u'"';
    return u"não foi possível montar o CF-e: a linha "_s + QString::number(e.lineNumber())
            + u" da venda ("_s + item + u") não corresponde a nenhum produto do catálogo"_s;
}

int runSale(const QStringList &args)
{
    const Options options = Options::parse(
            args, {{"sale", true}, {"unit", true}, {"products", true}, {"config", true}});
    if (options.has("help")) {
        printText(kSaleHelp);
        return Success;
    }
    const QString salePath = options.required("sale");
    const QString unitPath = options.required("unit");
    const QString productsPath = options.required("products");

    const Settings settings = loadSettings(options.value("config"));
    Sale sale = readSale(salePath);
    const Unit unit = readUnit(unitPath);
    const ProductList catalogue = readCatalogue(productsPath);
    try {
        writeStdout(NfcService::saleXml(sale, unit, catalogue, settings).toUtf8());
    } catch (const DocumentError &e) {
        throw ToolError(documentErrorText(e));
    }
    return Success;
}

int runCancel(const QStringList &args)
{
    const Options options
            = Options::parse(args, {{"chave", true}, {"unit", true}, {"config", true}});
    if (options.has("help")) {
        printText(kCancelHelp);
        return Success;
    }
    const QString givenKey = options.required("chave");
    const QString unitPath = options.required("unit");
    // The SAT answer gives the key as "CFe" + digits; the document wants the digits alone.
    const QString key = accessKeyDigits(givenKey);

    const Settings settings = loadSettings(options.value("config"));
    const Unit unit = readUnit(unitPath);
    writeStdout(NfcService::cancelXml(key, unit, settings).toUtf8());
    return Success;
}

} // namespace

int runCfe(const QStringList &args)
{
    return runSubcommand(u"cfe"_s, args, kGroupHelp, u"venda ou cancelamento"_s,
                         {{"venda", &runSale}, {"cancelamento", &runCancel}});
}

} // namespace balcor::tool
