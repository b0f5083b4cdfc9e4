// balcor-tool diario: the fiscal journal of a shop's local store, for support. Lists every
// operation and exports one operation's documents to a folder. It reads the store the program
// uses (same folder rule, same keyring key) and never writes to it.

#include "commands.h"
#include "tool_support.h"

#include "models/json.h"
#include "models/record_adapters.h"
#include "models/store_codec.h"
#include "platform/key_protector.h"
#include "platform/local_store.h"
#include "services/journal/fiscal_journal.h"
#include "services/settings.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <vector>

using namespace Qt::StringLiterals;

namespace balcor::tool {

namespace {

const QString kJournalHelp
        = u"Uso: balcor-tool diario [--pasta PASTA] [--config ARQUIVO]\n"
          "     balcor-tool diario --exportar OPERACAO --saida PASTA_DE_SAÍDA [--pasta PASTA]\n\n"
          "Mostra o diário fiscal dos dados locais do Balcor Emissor: uma linha por operação\n"
          "(emissão ou cancelamento de um CF-e), da mais antiga à mais recente, com o estado, a\n"
          "venda, a unidade, a chave de acesso, quando foi criada e atualizada, as tentativas de\n"
          "sincronização e o último erro. Com --exportar, grava os documentos de uma operação em\n"
          "PASTA_DE_SAÍDA: enviado.xml (o documento enviado ao SAT), resposta.txt (a resposta do\n"
          "SAT exatamente como veio), autorizado.xml (o CF-e autorizado, quando houver) e\n"
          "operacao.json (os demais dados da operação).\n\n"
          "O Balcor Emissor precisa estar fechado: enquanto está aberto, os dados locais são\n"
          "só dele. A ferramenta nunca altera os dados locais.\n\n"
          "Opções:\n"
          "  --pasta PASTA         pasta dos dados locais (padrão: a do Balcor Emissor, a pasta\n"
          "                        Documentos ou a indicada por store-dir na configuração)\n"
          "  --config ARQUIVO      arquivo de configuração (padrão: balcor-emissor.ini ao lado\n"
          "                        da ferramenta)\n"
          "  --exportar OPERACAO   exporta a operação com este identificador (coluna OPERAÇÃO)\n"
          "  --saida PASTA         pasta onde a operação é exportada (criada se não existir)\n"
          "  -h, --help            mostra esta ajuda\n"_s;

const QString kInUse = u"O Balcor Emissor está aberto e usando os dados locais; feche o programa "
                       "e tente de novo."_s;

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

/// The journal of the store, read as the program reads it (same file, same keyring key) but
/// read-only: no table, no key and no byte is written, and the file is closed again at once.
/// An empty file is no store either: the program would make a new one there.
QHash<QString, QByteArray> readJournal(const QString &folder, const StoreCodecs &codecs)
{
    const QFileInfo file(QDir(folder).filePath(storeName()));
    if (!file.isFile() || file.size() == 0)
        throw ToolError(u"não há dados locais do Balcor Emissor em "_s + nativePath(folder));
    KeychainKeyProtector keys;
    try {
        return LocalStore::readOnly(folder, storeName(), codecs, keys).journal;
    } catch (const StoreError &e) {
        if (e.reason() == StoreError::Reason::InUse)
            throw ToolError(kInUse);
        throw ToolError(e.userMessage());
    }
}

/// Journal text comes partly from the device and the back office: one line each, no control
/// characters.
QString oneLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (const QChar c : text)
        line += (c.category() == QChar::Other_Control || c == QChar::LineSeparator
                 || c == QChar::ParagraphSeparator)
                ? u' '
                : c;
    return line.simplified();
}

QString localTime(const QDateTime &time)
{
    return time.isValid() ? time.toLocalTime().toString(u"yyyy-MM-dd HH:mm:ss"_s) : u"-"_s;
}

QString orDash(const QString &text)
{
    return text.isEmpty() ? u"-"_s : text;
}

QString kindText(FiscalOperation::Kind kind)
{
    return kind == FiscalOperation::Kind::Cancellation ? u"Cancelamento"_s : u"Emissão"_s;
}

/// Left-aligned columns, each as wide as its widest cell; the last one is not padded.
QString table(const std::vector<QStringList> &rows)
{
    std::vector<qsizetype> widths;
    for (const QStringList &row : rows) {
        widths.resize(std::max(widths.size(), size_t(row.size())), 0);
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[size_t(i)] = std::max(widths[size_t(i)], row[i].size());
    }
    QString text;
    for (const QStringList &row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[size_t(i)] + 2) : row[i];
        text += line + u'\n';
    }
    return text;
}

int list(const QHash<QString, QByteArray> &rows)
{
    if (rows.isEmpty()) {
        printText(u"O diário fiscal está vazio.\n"_s);
        return Success;
    }
    std::vector<FiscalOperation> operations;
    QStringList unreadable;
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        try {
            operations.push_back(FiscalOperation::fromBytes(it.value()));
        } catch (const std::exception &e) {
            unreadable << oneLine(it.key()) + u": "_s + QString::fromUtf8(e.what());
        }
    }
    // Oldest first, as the program orders its list.
    std::sort(operations.begin(), operations.end(),
              [](const FiscalOperation &a, const FiscalOperation &b) {
                  return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
              });

    std::vector<QStringList> lines {{u"OPERAÇÃO"_s, u"ESTADO"_s, u"TIPO"_s, u"VENDA"_s,
                                     u"UNIDADE"_s, u"CHAVE DE ACESSO"_s, u"CRIADA"_s,
                                     u"ATUALIZADA"_s, u"TENTATIVAS"_s, u"ÚLTIMO ERRO"_s}};
    for (const FiscalOperation &op : operations)
        lines.push_back({oneLine(op.id), op.statusText(), kindText(op.kind),
                         QString::number(op.saleId), QString::number(op.unitId),
                         orDash(oneLine(op.accessKey)), localTime(op.createdAt),
                         localTime(op.updatedAt), QString::number(op.reportAttempts),
                         orDash(oneLine(op.lastError))});
    QString text = table(lines);
    for (const QString &line : unreadable)
        text += u"Entrada ilegível "_s + line + u'\n';
    printText(text);
    return Success;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw ToolError(u"não foi possível gravar "_s + nativePath(path) + u": "_s
                        + file.errorString());
}

int exportOperation(const QHash<QString, QByteArray> &rows, const QString &id,
                    const QString &target)
{
    const auto row = rows.constFind(id);
    if (row == rows.cend())
        throw ToolError(u"a operação "_s + oneLine(id) + u" não está no diário fiscal"_s);
    FiscalOperation op;
    Json entry;
    try {
        op = FiscalOperation::fromBytes(row.value());
        entry = Json::parse(row.value().toStdString());
    } catch (const std::exception &e) {
        throw ToolError(u"a operação "_s + oneLine(id) + u" está ilegível no diário fiscal: "_s
                        + QString::fromUtf8(e.what()));
    }
    // The documents go to files of their own, byte for byte; the rest of the entry (which holds
    // no secret: the device takes the activation code from the unit, never from the journal)
    // goes to operacao.json.
    entry.erase("document");
    entry.erase("raw_answer");
    entry.erase("authorised_document");

    struct Output
    {
        QString name;
        QByteArray bytes;
    };
    std::vector<Output> outputs;
    if (!op.document.isEmpty())
        outputs.push_back({u"enviado.xml"_s, op.document.toUtf8()});
    if (!op.rawAnswer.isEmpty())
        outputs.push_back({u"resposta.txt"_s, op.rawAnswer});
    if (!op.authorisedDocument.isEmpty())
        outputs.push_back({u"autorizado.xml"_s, op.authorisedDocument});
    outputs.push_back({u"operacao.json"_s, QByteArray::fromStdString(entry.dump(2)) + '\n'});

    const QDir dir(target);
    if (!QDir().mkpath(target))
        throw ToolError(u"não foi possível criar a pasta "_s + nativePath(target));
    // Nothing a support person exported earlier is overwritten.
    for (const Output &output : outputs) {
        if (dir.exists(output.name))
            throw ToolError(u"já existe "_s + nativePath(dir.filePath(output.name))
                            + u"; escolha outra pasta de saída"_s);
    }
    QString written;
    for (const Output &output : outputs) {
        writeFile(dir.filePath(output.name), output.bytes);
        written += nativePath(dir.filePath(output.name)) + u'\n';
    }
    printText(written);
    return Success;
}

} // namespace

int runDiario(const QStringList &args)
{
    const Options options = Options::parse(
            args, {{"pasta", true}, {"config", true}, {"exportar", true}, {"saida", true}});
    if (options.has("help")) {
        printText(kJournalHelp);
        return Success;
    }
    if (options.has("saida") && !options.has("exportar"))
        throw UsageError(u"--saida só vale com --exportar"_s);
    const QString target = options.has("exportar") ? options.required("saida") : QString();
    if (options.has("exportar") && options.value("exportar").isEmpty())
        throw UsageError(u"falta o identificador da operação em --exportar"_s);

    const QString folder = options.has("pasta")
            ? options.value("pasta")
            : storeFolder(loadSettings(options.value("config")));
    StoreCodecs codecs;
    registerRecordAdapters(codecs);
    const QHash<QString, QByteArray> journal = readJournal(folder, codecs);
    return options.has("exportar") ? exportOperation(journal, options.value("exportar"), target)
                                   : list(journal);
}

} // namespace balcor::tool
