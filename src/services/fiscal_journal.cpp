#include "services/fiscal_journal.h"

#include "models/errors.h"
#include "models/json.h"
#include "models/store_value.h"
#include "models/unit.h"
#include "platform/crash_point.h"
#include "platform/local_store.h"
#include "services/api_service.h"
#include "services/io_service.h"
#include "services/nfc_service.h"
#include "services/nfce/note_numbering.h"
#include "services/off_thread.h"
#include "services/sat_call.h"
#include "services/sat_service.h"
#include "services/storage_service.h"
#include "services/text_decoding.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QThreadPool>
#include <QUuid>

#include <pugixml.hpp>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <memory>

namespace balcor {

using namespace Qt::StringLiterals;
using State = FiscalOperation::State;
using Kind = FiscalOperation::Kind;

namespace {

// An authorised document is far longer; anything this short is not one.
constexpr qsizetype kMinimumAuthorisedDocument = 100;
// Devices answer exactly this in CCCC when they cannot reach the SAT.
const QString kDisconnected = u"SAT Desconectado"_s;
constexpr int kAnswerFields = 12;

struct StateInfo
{
    State state;
    const char *name;
    const char16_t *text;
};

constexpr StateInfo kStates[] = {
        {State::Prepared, "prepared", u"Preparada, não enviada ao SAT"},
        {State::Sent, "sent", u"Enviada ao SAT, aguardando resposta"},
        {State::Answered, "answered", u"Resposta do SAT recebida"},
        {State::Authorised, "authorised", u"Autorizada, aguardando sincronização"},
        {State::Refused, "refused", u"Não autorizada"},
        {State::Reported, "reported", u"Concluída"},
        {State::Unresolved, "unresolved", u"Resposta do SAT ilegível: chame o suporte"},
        {State::ReportRefused, "report-refused", u"Recusada pelo servidor: chame o suporte"},
        {State::Queued, "queued", u"Emitida em contingência, aguardando transmissão"},
        {State::Substituted, "substituted", u"Cancelada por substituição"},
};

constexpr std::pair<FiscalOperation::NumberFate, const char *> kFates[] = {
        {FiscalOperation::NumberFate::InUse, "in-use"},
        {FiscalOperation::NumberFate::Free, "free"},
        {FiscalOperation::NumberFate::ToVoid, "to-void"},
        {FiscalOperation::NumberFate::Voided, "voided"},
};

// How bad a state is for the indicator: what waits for a person first.
int severity(State state)
{
    switch (state) {
    case State::Unresolved:
        return 5;
    case State::ReportRefused:
        return 4;
    case State::Sent:
    case State::Answered:
        return 3;
    case State::Authorised:
    case State::Queued:
        return 2;
    case State::Prepared:
        return 1;
    case State::Refused:
    case State::Reported:
    case State::Substituted:
        break;
    }
    return 0;
}

QString text(const Json &json, const char *key)
{
    const auto found = json.find(key);
    return found != json.end() && found->is_string()
            ? QString::fromStdString(found->get<std::string>())
            : QString();
}

QByteArray binary(const Json &json, const char *key)
{
    return QByteArray::fromBase64(text(json, key).toLatin1());
}

QDateTime when(const Json &json, const char *key)
{
    return QDateTime::fromString(text(json, key), Qt::ISODateWithMs);
}

std::string iso(const QDateTime &value)
{
    return value.isValid() ? value.toString(Qt::ISODateWithMs).toStdString() : std::string();
}

std::string b64(const QByteArray &value)
{
    return value.toBase64().toStdString();
}

bool isKey(const QString &key)
{
    return key.size() == 44
            && std::all_of(key.begin(), key.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// "CFe" + 44 digits, or the 44 digits alone; empty for anything else.
QString keyDigits(QString value)
{
    value = value.trimmed();
    if (value.startsWith(u"CFe"_s))
        value = value.mid(3);
    return isKey(value) ? value : QString();
}

QThreadPool &journalThread()
{
    // Writes of the user-interface thread's flows wait for the disk here; one thread keeps
    // them in order. Never destroyed, like the device thread.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

QSet<QString> &running()
{
    static QSet<QString> ids;
    return ids;
}

bool g_reconciling = false;
// compact() reads every row and its thresholds are days: once an hour is plenty.
QDateTime g_lastCompact;
constexpr int kCompactEverySeconds = 3600;

std::optional<Unit> signedInUnit()
{
    const StoreValue value = StorageService::storage().get(QString(StoreKey::unit));
    if (value.isNothing() || !value.asRecord<Unit>())
        return std::nullopt;
    return *value.asRecord<Unit>();
}

qint64 selectedUnitId()
{
    const StoreValue unit = StorageService::storage().get(QString(StoreKey::unitId));
    return unit.kind() == StoreValue::Kind::Int ? unit.asInt() : 0;
}

// The back office's failure on the merits: a later attempt would get the same answer.
bool refusedOnTheMerits(int status)
{
    return status >= 400 && status < 500 && status != 401 && status != 403 && status != 408
            && status != 429;
}

int backOffSeconds(int attempts)
{
    // 30 s, 1 min, 2 min, ... up to 30 min between two attempts.
    const int exponent = std::min(attempts - 1, 6);
    return std::min(30 << std::max(exponent, 0), 30 * 60);
}

} // namespace

// ---- the entry --------------------------------------------------------------------------------

QByteArray FiscalOperation::toBytes() const
{
    const Json json {
            {"format", 1},
            {"id", id.toStdString()},
            {"kind", kindName(kind).toStdString()},
            {"document_type", type == Document::Nfce ? "nfce" : "sat"},
            {"tp_emis", tpEmis},
            {"contingency_since", iso(contingencySince)},
            {"number_fate", numberFateName(numberFate).toStdString()},
            {"substitute_key", substituteKey.toStdString()},
            {"state", stateName(state).toStdString()},
            {"sale_id", saleId},
            {"unit_id", unitId},
            {"session", session},
            {"document", document.toStdString()},
            {"raw_answer", b64(rawAnswer)},
            {"access_key", accessKey.toStdString()},
            {"cancel_key", cancelKey.toStdString()},
            {"authorised_document", b64(authorisedDocument)},
            {"invoice_number", invoiceNumber.toStdString()},
            {"invoice_serie", invoiceSerie.toStdString()},
            {"reason", reason.toStdString()},
            {"created_at", iso(createdAt)},
            {"updated_at", iso(updatedAt)},
            {"authorised_at", iso(authorisedAt)},
            {"report_attempts", reportAttempts},
            {"next_report_at", iso(nextReportAt)},
            {"last_error", lastError.toStdString()},
            {"back_office_answer", backOfficeAnswer.toStdString()},
            {"archive_path", archivePath.toStdString()},
            {"awaiting_confirmation", awaitingConfirmation},
    };
    return QByteArray::fromStdString(json.dump());
}

FiscalOperation FiscalOperation::fromBytes(const QByteArray &bytes)
{
    Json json;
    try {
        json = Json::parse(bytes.toStdString());
    } catch (const std::exception &e) {
        throw FormatError(std::string("journal entry: ") + e.what());
    }
    if (!json.is_object() || text(json, "id").isEmpty())
        throw FormatError("journal entry: not an entry");
    FiscalOperation op;
    op.id = text(json, "id");
    op.kind = text(json, "kind") == u"cancellation"_s ? Kind::Cancellation : Kind::Emission;
    // Entries of earlier versions carry no type: they are all CF-e.
    op.type = text(json, "document_type") == u"nfce"_s ? FiscalOperation::Document::Nfce
                                                       : FiscalOperation::Document::Sat;
    op.tpEmis = json.value("tp_emis", 1);
    op.contingencySince = when(json, "contingency_since");
    const QString fate = text(json, "number_fate");
    for (const auto &[value, name] : kFates) {
        if (fate == QLatin1String(name))
            op.numberFate = value;
    }
    op.substituteKey = text(json, "substitute_key");
    const QString stateText = text(json, "state");
    bool known = false;
    for (const StateInfo &info : kStates) {
        if (stateText == QLatin1String(info.name)) {
            op.state = info.state;
            known = true;
        }
    }
    if (!known)
        throw FormatError("journal entry: unknown state " + stateText.toStdString());
    op.saleId = json.value("sale_id", qint64(0));
    op.unitId = json.value("unit_id", qint64(0));
    op.session = json.value("session", 0);
    op.document = text(json, "document");
    op.rawAnswer = binary(json, "raw_answer");
    op.accessKey = text(json, "access_key");
    op.cancelKey = text(json, "cancel_key");
    op.authorisedDocument = binary(json, "authorised_document");
    op.invoiceNumber = text(json, "invoice_number");
    op.invoiceSerie = text(json, "invoice_serie");
    op.reason = text(json, "reason");
    op.createdAt = when(json, "created_at");
    op.updatedAt = when(json, "updated_at");
    op.authorisedAt = when(json, "authorised_at");
    op.reportAttempts = json.value("report_attempts", 0);
    op.nextReportAt = when(json, "next_report_at");
    op.lastError = text(json, "last_error");
    op.backOfficeAnswer = text(json, "back_office_answer");
    op.archivePath = text(json, "archive_path");
    op.awaitingConfirmation = json.value("awaiting_confirmation", false);
    return op;
}

QString FiscalOperation::stateName(State state)
{
    for (const StateInfo &info : kStates) {
        if (info.state == state)
            return QLatin1String(info.name);
    }
    return {};
}

QString FiscalOperation::numberFateName(NumberFate fate)
{
    for (const auto &[value, name] : kFates) {
        if (value == fate)
            return QLatin1String(name);
    }
    return {};
}

QString FiscalOperation::kindName(Kind kind)
{
    return kind == Kind::Cancellation ? u"cancellation"_s : u"emission"_s;
}

QString FiscalOperation::stateText(State state)
{
    for (const StateInfo &info : kStates) {
        if (info.state == state)
            return QString::fromUtf16(info.text);
    }
    return {};
}

QString FiscalOperation::stateText(State state, Document type)
{
    if (type == Document::Nfce) {
        switch (state) {
        case State::Prepared:
            return u"Preparada, não enviada à SEFAZ"_s;
        case State::Sent:
            return u"Enviada à SEFAZ, aguardando resposta"_s;
        case State::Answered:
            return u"Resposta da SEFAZ recebida"_s;
        case State::Unresolved:
            return u"Não aceita pela SEFAZ: chame o suporte"_s;
        default:
            break;
        }
    }
    return stateText(state);
}

// ---- the journal ------------------------------------------------------------------------------

FiscalJournal &FiscalJournal::instance()
{
    static FiscalJournal *journal = new FiscalJournal;
    return *journal;
}

FiscalOperation FiscalJournal::start(Kind kind, qint64 saleId, qint64 unitId)
{
    FiscalOperation op;
    op.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    op.kind = kind;
    op.state = State::Prepared;
    op.saleId = saleId;
    op.unitId = unitId;
    op.createdAt = QDateTime::currentDateTimeUtc();
    return op;
}

std::vector<FiscalOperation> FiscalJournal::all()
{
    return select([](const FiscalOperation &) { return true; });
}

std::vector<FiscalOperation>
FiscalJournal::select(const std::function<bool(const FiscalOperation &)> &keep)
{
    // Rows are parsed once: the screens ask for the journal at every redraw, and a row that has
    // not been written again is the very same bytes (shared, not copied) as last time.
    struct Parsed
    {
        QByteArray bytes;
        FiscalOperation op;
    };
    static QHash<QString, Parsed> cache;
    std::vector<FiscalOperation> ops;
    const QHash<QString, QByteArray> rows = StorageService::storage().journal();
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        const auto hit = cache.constFind(it.key());
        if (hit != cache.cend() && hit->bytes.constData() == it.value().constData()
            && hit->bytes.size() == it.value().size()) {
            if (keep(hit->op))
                ops.push_back(hit->op);
            continue;
        }
        try {
            FiscalOperation op = FiscalOperation::fromBytes(it.value());
            cache.insert(it.key(), {it.value(), op});
            if (keep(op))
                ops.push_back(std::move(op));
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: journal entry" << it.key()
                                 << "could not be read:" << e.what();
        }
    }
    if (cache.size() > rows.size() * 2 + 64)
        cache.clear(); // a store that was replaced, or rows pruned: start again
    std::sort(ops.begin(), ops.end(), [](const FiscalOperation &a, const FiscalOperation &b) {
        return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
    });
    return ops;
}

std::vector<FiscalOperation> FiscalJournal::openOperations()
{
    return select([](const FiscalOperation &op) { return op.isOpen(); });
}

std::vector<FiscalOperation> FiscalJournal::ofSale(qint64 saleId)
{
    return select([saleId](const FiscalOperation &op) { return op.saleId == saleId; });
}

std::optional<FiscalOperation> FiscalJournal::find(const QString &id)
{
    const QHash<QString, QByteArray> rows = StorageService::storage().journal();
    const auto found = rows.constFind(id);
    if (found == rows.cend())
        return std::nullopt;
    return FiscalOperation::fromBytes(found.value());
}

void FiscalJournal::write(FiscalOperation &operation)
{
    writer()(operation);
    Q_EMIT instance().changed();
}

std::function<void(FiscalOperation &)> FiscalJournal::writer()
{
    return [write = StorageService::storage().journalWriter()](FiscalOperation &operation) {
        operation.updatedAt = QDateTime::currentDateTimeUtc();
        write(operation.id, operation.toBytes());
    };
}

QCoro::Task<> FiscalJournal::save(FiscalOperation &operation)
{
    operation.updatedAt = QDateTime::currentDateTimeUtc();
    std::function<int()> work = [write = StorageService::storage().journalWriter(),
                                 id = operation.id, bytes = operation.toBytes()] {
        write(id, bytes);
        return 0;
    };
    auto future = startOffThread(std::move(work), &journalThread());
    takeResult(co_await future);
    Q_EMIT instance().changed();
}

bool FiscalJournal::waitForWrites(int milliseconds)
{
    return journalThread().waitForDone(milliseconds);
}

bool FiscalJournal::blocksEmission(qint64 saleId)
{
    return blocksEmission(ofSale(saleId));
}

QString FiscalJournal::saleStatusText(qint64 saleId)
{
    return saleStatusText(ofSale(saleId));
}

bool FiscalJournal::blocksEmission(const std::vector<FiscalOperation> &ops)
{
    return std::any_of(ops.cbegin(), ops.cend(), [](const FiscalOperation &op) {
        return op.state != State::Refused && op.state != State::Substituted;
    });
}

QString FiscalJournal::saleStatusText(const std::vector<FiscalOperation> &ops)
{
    for (auto it = ops.crbegin(); it != ops.crend(); ++it) {
        const FiscalOperation &op = *it;
        if (op.kind != Kind::Emission || !op.isOpen())
            continue;
        switch (op.state) {
        case State::Prepared:
        case State::Sent:
        case State::Answered:
            if (op.isNfce())
                return u"A NFC-e desta venda foi enviada à SEFAZ e aguarda a resposta; a operação "
                       u"será recuperada automaticamente."_s;
            return u"O cupom desta venda foi enviado ao SAT e aguarda a resposta; a operação será "
                   u"recuperada automaticamente."_s;
        case State::Unresolved:
            if (op.isNfce())
                return op.lastError;
            return u"A resposta do SAT para o cupom desta venda não pôde ser lida; ele pode ter "
                   u"sido autorizado. Chame o suporte"_s
                    + (op.accessKey.isEmpty() ? QString() : u" com a chave "_s + op.accessKey)
                    + u"."_s;
        case State::ReportRefused:
            return u"O servidor recusou o registro do cupom desta venda. Chame o suporte"_s
                    + (op.accessKey.isEmpty() ? QString() : u" com a chave "_s + op.accessKey)
                    + u"."_s;
        case State::Authorised:
        case State::Refused:
        case State::Reported:
        case State::Queued:
        case State::Substituted:
            break;
        }
    }
    return {};
}

void FiscalJournal::applyTo(Sale &sale)
{
    if (!sale.id)
        return;
    for (const FiscalOperation &op : ofSale(*sale.id)) {
        const bool authorised = op.state == State::Authorised || op.state == State::Reported
                || op.state == State::ReportRefused;
        // An offline note is the sale's document from the moment it is printed.
        const bool offline = op.isNfce() && op.tpEmis == 9 && op.kind == Kind::Emission
                && (op.state == State::Queued || op.state == State::Sent
                    || op.state == State::Unresolved);
        if (!authorised && !offline)
            continue;
        const SalePtr reported = reportedSale(op);
        if (op.kind == Kind::Emission) {
            if (!sale.accessKey || sale.accessKey->isEmpty()) {
                sale.authorizationXml = reported->authorizationXml;
                sale.accessKey = reported->accessKey;
                sale.invoiceNumber = reported->invoiceNumber;
                sale.invoiceSerie = reported->invoiceSerie;
                sale.emissionAt = reported->emissionAt;
            }
        } else if (!sale.canceledAt) {
            sale.reason = reported->reason;
            sale.canceledAt = reported->canceledAt;
            sale.cancelXml = reported->cancelXml;
        }
    }
}

FiscalJournal::Summary FiscalJournal::summary()
{
    Summary summary;
    for (const FiscalOperation &op : openOperations()) {
        ++summary.open;
        if (op.needsPerson())
            ++summary.needPerson;
        if (!summary.worst || severity(op.state) > severity(*summary.worst))
            summary.worst = op.state;
    }
    return summary;
}

// ---- what an answer means --------------------------------------------------------------------

void FiscalJournal::interpret(FiscalOperation &op)
{
    const QString answerText = TextDecoding::fromUtf8OrWindows1252(op.rawAnswer);
    const QStringList fields = answerText.split(u'|', Qt::KeepEmptyParts);
    const auto field = [&](int i) {
        return i < fields.size() ? fields[i] : QString();
    };
    const QString code = field(1).trimmed();
    const bool emission = op.kind == Kind::Emission;
    const QString keyField = keyDigits(field(8));
    const bool authorised = code == (emission ? u"06000"_s : u"07000"_s) || !keyField.isEmpty();

    // Refused only on the device's word: an answer without a code of its own cannot say whether
    // the device authorised something.
    const bool readable = code.size() == 5 && std::all_of(code.begin(), code.end(), [](QChar c) {
                              return c >= u'0' && c <= u'9';
                          });
    if (!authorised && !readable) {
        op.state = State::Unresolved;
        op.lastError = u"A resposta do SAT não pôde ser lida; não se sabe se "_s
                + (emission ? u"o cupom foi autorizado"_s : u"o cupom foi cancelado"_s)
                + u". Chame o suporte."_s;
        return;
    }
    if (!authorised) {
        op.state = State::Refused;
        if (field(2) == kDisconnected) {
            op.lastError = u"SAT não está conectado."_s;
            return;
        }
        SatAnswer answer;
        try {
            answer = SatService::splitAnswer(fields.mid(0, kAnswerFields).join(u'|'));
        } catch (const std::exception &) { }
        op.lastError = SatCall::refusalText(answer);
        return;
    }

    // Authorised, whatever follows: from here on the operation can only end archived and
    // reported, or waiting for a person.
    op.authorisedAt = QDateTime::currentDateTimeUtc();
    const QString base64 = field(6).trimmed();
    QString problem;
    if (base64.size() <= kMinimumAuthorisedDocument) {
        problem = u"o SAT não devolveu o documento autorizado"_s;
    } else if (emission) {
        try {
            const CfeInfo info = NfcService::getInfo(base64);
            op.authorisedDocument = info.bytes;
            op.invoiceNumber = info.invoiceNumber;
            op.invoiceSerie = info.invoiceSerie;
            QString key = keyField;
            if (key.isEmpty())
                key = keyDigits(NfcService::accessKeyOf(info.xml).value_or(QString()));
            op.accessKey = key;
            if (key.isEmpty())
                problem = u"o SAT não informou a chave de acesso"_s;
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: the authorised CF-e of sale" << op.saleId
                                 << "could not be read:" << e.what();
            op.accessKey = keyField;
            problem = u"o documento autorizado não pôde ser lido"_s;
        }
    } else {
        try {
            const QByteArray document = TextDecoding::fromBase64(base64);
            pugi::xml_document xml;
            if (!xml.load_buffer(document.constData(), size_t(document.size()))
                || !xml.child("CFeCanc"))
                throw FormatError("not a CFeCanc document");
            op.authorisedDocument = document;
            op.cancelKey = keyField;
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: the cancellation document of sale" << op.saleId
                                 << "could not be read:" << e.what();
            problem = u"o documento de cancelamento não pôde ser lido"_s;
        }
    }
    if (!problem.isEmpty()) {
        op.state = State::Unresolved;
        op.lastError = (emission ? u"O SAT autorizou o cupom, mas "_s
                                 : u"O SAT cancelou o cupom, mas "_s)
                + problem + u". Chame o suporte"_s
                + (op.accessKey.isEmpty() ? QString() : u" com a chave "_s + op.accessKey) + u"."_s;
        return;
    }
    op.state = State::Authorised;
    op.lastError.clear();
}

QString FiscalJournal::refusalNotice(const FiscalOperation &op)
{
    return op.lastError.isEmpty() ? u"Erro no SAT."_s : op.lastError;
}

// ---- archive and report ----------------------------------------------------------------------

QString FiscalJournal::archiveName(const FiscalOperation &op)
{
    const QString sale = QString::number(op.saleId);
    const QString type = op.isNfce() ? u"_nfce_"_s : u"_cfe_"_s;
    return op.kind == Kind::Emission ? u"sale_"_s + sale + type + op.accessKey + u".xml"_s
                                     : u"cancel_sale_"_s + sale + type + op.accessKey + u".xml"_s;
}

bool FiscalJournal::archive(FiscalOperation &op)
{
    if (!op.archivePath.isEmpty() && QFile::exists(op.archivePath))
        return true;
    QString name = archiveName(op);
    // Never over another document: a file of the same name with other bytes stays, and this
    // one goes beside it.
    const QString folder = IoService::_localPath();
    for (int n = 2; QFile::exists(folder + u'/' + name); ++n) {
        QFile existing(folder + u'/' + name);
        if (existing.open(QIODevice::ReadOnly) && existing.readAll() == op.authorisedDocument) {
            op.archivePath = existing.fileName();
            return true;
        }
        name = archiveName(op).chopped(4) + u'-' + QString::number(n) + u".xml"_s;
    }
    if (!IoService::write(name, op.authorisedDocument)) {
        op.lastError = u"O documento autorizado (chave "_s + op.accessKey
                + u") não pôde ser gravado na pasta de arquivos "_s
                + QDir::toNativeSeparators(folder) + u"."_s;
        return false;
    }
    op.archivePath = folder + u'/' + name;
    return true;
}

QString FiscalJournal::offlineArchiveName(const FiscalOperation &op)
{
    return u"offline_sale_"_s + QString::number(op.saleId) + u"_nfce_"_s + op.accessKey + u".xml"_s;
}

bool FiscalJournal::archiveOffline(const FiscalOperation &op)
{
    if (op.document.isEmpty() || !isKey(op.accessKey))
        return false;
    // The key names this very note (its number, cNF and time): a file of that name is it.
    if (QFile::exists(IoService::_localPath() + u'/' + offlineArchiveName(op)))
        return true;
    return IoService::write(offlineArchiveName(op), op.document.toUtf8());
}

SalePtr FiscalJournal::reportedSale(const FiscalOperation &op)
{
    auto sale = std::make_shared<Sale>();
    sale->id = op.saleId;
    sale->accessKey = op.accessKey;
    const QDateTime at = op.authorisedAt.isValid() ? op.authorisedAt : op.updatedAt;
    const DateTime authorisedAt = DateTime::fromQDateTime(at.toLocalTime());
    if (op.kind == Kind::Emission) {
        // An offline note not yet authorised is the signed note itself.
        const QByteArray &document = op.authorisedDocument.isEmpty() && op.isNfce()
                ? op.document.toUtf8()
                : op.authorisedDocument;
        sale->authorizationXml = TextDecoding::fromUtf8OrLatin1(document);
        sale->invoiceNumber = op.invoiceNumber;
        sale->invoiceSerie = op.invoiceSerie;
        sale->emissionAt = authorisedAt;
    } else {
        sale->reason = op.reason;
        sale->canceledAt = authorisedAt;
        sale->cancelXml = TextDecoding::fromUtf8OrLatin1(op.authorisedDocument);
    }
    return sale;
}

QCoro::Task<bool> FiscalJournal::report(FiscalOperation op, bool checkFirst)
{
    if (op.state != State::Authorised)
        co_return op.state == State::Reported;
    const bool emission = op.kind == Kind::Emission;
    if (!archive(op)) {
        // The archive is the second copy: nothing is reported before it is there.
        try {
            co_await save(op);
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: journal entry" << op.id
                                 << "could not be written:" << e.what();
        }
        co_return false;
    }

    crashPoint(emission ? "emissao:arquivada" : "cancelamento:arquivado");

    // One report of an operation at a time: a walk leaves alone what a flow is reporting.
    setRunning(op.id, true);
    const auto backOfficeHasIt = [&op, emission]() -> QCoro::Task<bool> {
        try {
            const SalePtr current = co_await ApiService::getSale(op.saleId);
            co_return current
                    && (emission ? current->accessKey.value_or(QString()) == op.accessKey
                                 : current->canceledAt.has_value());
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: sale" << op.saleId
                                 << "could not be checked against its report:" << e.what();
        }
        co_return false;
    };
    bool taken = false;
    bool refused = false;
    QString answer;
    // After a crash or a lost answer the back office may have taken the report already: a
    // second one would be refused, or counted twice.
    if (checkFirst && co_await backOfficeHasIt())
        taken = true, answer = u"o servidor já tinha o registro"_s;
    if (!taken) {
        const SalePtr sale = reportedSale(op);
        ++op.reportAttempts;
        try {
            if (emission) {
                const Json result = co_await ApiService::postIssueCfe(sale);
                answer = QString::fromStdString(result.dump());
                const auto found = result.is_object() ? result.find("result") : result.end();
                taken = found != result.end() && found->is_string()
                        && found->get<std::string>() == "success";
            } else {
                taken = co_await ApiService::cancelSale(sale);
                answer = taken ? u"true"_s : u"false"_s;
            }
        } catch (const ApiError &e) {
            answer = QString::number(e.status()) + u" "_s
                    + QString::fromStdString(e.value().dump());
            refused = refusedOnTheMerits(e.status());
        } catch (const std::exception &e) {
            answer = QString::fromUtf8(e.what());
        } catch (...) {
            answer = u"falha desconhecida"_s;
        }
        crashPoint(emission ? "emissao:relatorio-respondido" : "cancelamento:relatorio-respondido");
        // A refusal because an earlier copy was taken (its answer lost on the way) is the
        // report done.
        if (refused && co_await backOfficeHasIt()) {
            taken = true;
            refused = false;
        }
    }
    setRunning(op.id, false);
    op.backOfficeAnswer = answer;
    if (taken) {
        op.state = State::Reported;
        op.lastError.clear();
    } else if (refused) {
        op.state = State::ReportRefused;
        op.lastError = u"O servidor recusou o registro ("_s + answer.left(200)
                + u"). Chame o suporte com a chave "_s + op.accessKey + u"."_s;
        qWarning().noquote() << "balcor: the report of sale" << op.saleId
                             << "was refused; it stays in the journal:" << answer;
    } else {
        op.nextReportAt
                = QDateTime::currentDateTimeUtc().addSecs(backOffSeconds(op.reportAttempts));
        op.lastError = u"Não sincronizado com o servidor; nova tentativa automática."_s;
        qWarning().noquote() << "balcor: the report of sale" << op.saleId
                             << "was not taken yet:" << answer.left(300);
    }
    try {
        co_await save(op);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: journal entry" << op.id
                             << "could not be written:" << e.what();
    }
    if (taken)
        crashPoint(emission ? "emissao:relatada" : "cancelamento:relatado");
    co_return taken;
}

// ---- reconciliation --------------------------------------------------------------------------

void FiscalJournal::setRunning(const QString &id, bool isRunning)
{
    if (isRunning)
        running().insert(id);
    else
        running().remove(id);
}

QCoro::Task<FiscalOperation> FiscalJournal::perform(FiscalOperation op, Unit unit)
{
    const bool emission = op.kind == Kind::Emission;
    const QString library = SatService::libraryPathFor(unit);
    const QString activationCode = unit.satActivationCode.value_or(u"null"_s);
    std::function<void(FiscalOperation &)> write = writer();
    setRunning(op.id, true);
    // Everything up to the written answer happens on the device thread, in this order, so that a
    // crash between any two steps leaves the journal saying exactly how far it got.
    std::function<FiscalOperation()> job = [op, unit, library, activationCode, write,
                                            emission]() mutable {
        write(op);
        crashPoint(emission ? "emissao:preparada" : "cancelamento:preparado");
        std::unique_ptr<SatService> sat;
        try {
            sat = std::make_unique<SatService>(unit, library);
        } catch (const std::exception &e) {
            op.state = State::Refused;
            op.lastError = SatCall::noticeFor(e);
            write(op);
            return op;
        }
        op.state = State::Sent;
        write(op);
        crashPoint(emission ? "emissao:enviada" : "cancelamento:enviado");
        QByteArray raw;
        try {
            raw = emission ? sat->sendSaleRaw(op.session, activationCode, op.document)
                           : sat->cancelRaw(op.session, activationCode, op.accessKey, op.document);
        } catch (const SatError &e) {
            // A function the library lacks was never called; a null answer may hide a call the
            // device carried out, which only the device can tell.
            op.lastError = SatCall::noticeFor(e);
            if (e.reason() == SatError::Reason::MissingFunction)
                op.state = State::Refused;
            write(op);
            return op;
        }
        crashPoint(emission ? "emissao:resposta-recebida" : "cancelamento:resposta-recebida");
        op.rawAnswer = raw;
        op.state = State::Answered;
        try {
            write(op);
        } catch (const std::exception &e) {
            // The device has acted: go on with what is in hand; the next writes try again.
            qWarning().noquote() << "balcor: the answer for sale" << op.saleId
                                 << "could not be written to the journal:" << e.what();
        }
        crashPoint(emission ? "emissao:resposta-gravada" : "cancelamento:resposta-gravada");
        return op;
    };
    try {
        auto future = startOffThread(std::move(job), SatCall::deviceThread());
        op = takeResult(co_await future);
    } catch (...) {
        setRunning(op.id, false);
        Q_EMIT instance().changed();
        throw;
    }
    setRunning(op.id, false);
    if (op.state == State::Answered) {
        interpret(op);
        co_await save(op);
    }
    if (op.state == State::Sent || op.state == State::Unresolved)
        op = co_await recover(op, unit);
    Q_EMIT instance().changed();
    co_return op;
}

QCoro::Task<FiscalOperation> FiscalJournal::recover(FiscalOperation op, Unit unit)
{
    if (op.state != State::Sent && op.state != State::Unresolved)
        co_return op;
    const State before = op.state;
    const QString library = SatService::libraryPathFor(unit);
    const QString activationCode = unit.satActivationCode.value_or(u"null"_s);
    const int querying = SatService::recordSessionNumber();
    std::function<void()> flushStore = StorageService::storage().flusher();
    std::function<QByteArray()> call
            = [unit, library, activationCode, querying, queried = op.session, flushStore] {
                  // The new session number on disk before the device sees it.
                  flushStore();
                  const SatService sat(unit, library);
                  return sat.consultarNumeroSessao(querying, activationCode, queried);
              };
    QByteArray raw;
    try {
        auto future = startOffThread(std::move(call), SatCall::deviceThread());
        raw = takeResult(co_await future);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: session" << op.session << "of sale" << op.saleId
                             << "could not be asked of the SAT:" << e.what();
        co_return op;
    }
    const QStringList fields = TextDecoding::fromUtf8OrWindows1252(raw).split(u'|');
    const QString code = fields.value(1).trimmed();
    if (code == QLatin1String(SatService::sessionNotFound)) {
        if (before == State::Sent) {
            op.state = State::Refused;
            op.lastError = u"O SAT não recebeu a operação; ela pode ser feita de novo."_s;
            co_await save(op);
        }
        co_return op;
    }
    // The device's own failures (its 11xxx codes, busy, disconnected) leave the operation as it
    // was, for the next walk.
    if (code.startsWith(u"11"_s) || code.endsWith(u"098"_s) || fields.value(2) == kDisconnected)
        co_return op;
    FiscalOperation recovered = op;
    recovered.rawAnswer = raw;
    recovered.state = State::Answered;
    interpret(recovered);
    // An answer already written is replaced only by one that can be used.
    if (before == State::Unresolved && recovered.state == State::Unresolved)
        co_return op;
    co_await save(recovered);
    co_return recovered;
}

QCoro::Task<> FiscalJournal::reconcile(bool force)
{
    if (g_reconciling && !force)
        co_return;
    while (g_reconciling)
        co_await qCoro(&instance(), &FiscalJournal::walked);
    g_reconciling = true;
    try {
        foldLegacyReports();
        co_await recoverFromArchive();
        const std::optional<Unit> unit = signedInUnit();
        const qint64 selected = selectedUnitId();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (!g_lastCompact.isValid() || g_lastCompact.secsTo(now) >= kCompactEverySeconds) {
            co_await compact();
            g_lastCompact = now;
        }
        // Whether the state's services answer, asked once per walk and only when a queued
        // offline note needs them.
        int stateStatus = -1;
        // Online notes to cancel by substitution, after the offline ones went out (below).
        QStringList substitutions;
        for (FiscalOperation op : openOperations()) {
            if (running().contains(op.id))
                continue;
            // A call that never reached the device: nothing exists, the sale may go again.
            if (op.state == State::Prepared) {
                op.state = State::Refused;
                if (op.isNfce()) {
                    // The state never saw a note with this number: the next note takes it.
                    op.numberFate = FiscalOperation::NumberFate::Free;
                    op.lastError = u"Não enviada à SEFAZ (o programa foi encerrado antes)."_s;
                } else {
                    op.lastError = u"Não enviada ao SAT (o programa foi encerrado antes)."_s;
                }
                co_await save(op);
                continue;
            }
            // The device and the back office answer for the signed-in unit only.
            if (!unit || unit->id.value_or(0) != op.unitId)
                continue;
            if (op.isNfce()) {
                op = co_await walkNfce(op, *unit, &stateStatus);
                if (op.state == State::Unresolved && !op.substituteKey.isEmpty())
                    substitutions << op.id;
                if (op.state != State::Authorised || selected != op.unitId
                    || op.awaitingConfirmation)
                    continue;
                if (!force && op.nextReportAt.isValid()
                    && op.nextReportAt > QDateTime::currentDateTimeUtc())
                    continue;
                co_await report(op, true);
                continue;
            }
            if (op.state == State::Answered) {
                interpret(op);
                co_await save(op);
            }
            if (op.state == State::Sent || (op.state == State::Unresolved && force))
                op = co_await recover(op, *unit);
            if (op.state != State::Authorised || selected != op.unitId || op.awaitingConfirmation)
                continue;
            if (!force && op.nextReportAt.isValid()
                && op.nextReportAt > QDateTime::currentDateTimeUtc())
                continue;
            co_await report(op, true);
        }
        for (const QString &id : std::as_const(substitutions)) {
            const std::optional<FiscalOperation> op = find(id);
            if (op && unit)
                co_await substitute(*op, *unit);
        }
        if (unit)
            co_await voidPendingNumbers(*unit);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the fiscal journal could not be reconciled:" << e.what();
    } catch (...) {
        qWarning().noquote() << "balcor: the fiscal journal could not be reconciled";
    }
    g_reconciling = false;
    Q_EMIT instance().changed();
    Q_EMIT instance().walked();
}

QCoro::Task<> FiscalJournal::compact()
{
    // A finished operation keeps its documents only for a week: by then they are in the archive
    // and with the back office, and a journal that kept every document would grow by megabytes a
    // day. Its record goes after pruneAfterDays, or every walk would read years of them.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime documentsBefore = now.addDays(-compactAfterDays);
    const QDateTime rowsBefore = now.addDays(-pruneAfterDays);
    const std::vector<FiscalOperation> ops = all();
    // A sale with anything under way keeps its whole history: a queued cancellation reads its
    // emission's protocol, a substitution its offline note.
    QSet<qint64> salesUnderWay;
    // Per series, one past the highest NFC-e number the journal holds; and the numbers a note
    // holds (a free number another note has taken since is no longer anyone's to take).
    QHash<int, qint64> numbersAbove;
    QSet<std::pair<int, qint64>> numbersHeld;
    for (const FiscalOperation &op : ops) {
        if (op.isOpen() || op.awaitingConfirmation)
            salesUnderWay.insert(op.saleId);
        if (!op.isNfce() || op.kind != Kind::Emission || op.number() <= 0)
            continue;
        numbersAbove[op.serie()] = std::max(numbersAbove.value(op.serie()), op.number() + 1);
        if (op.numberFate != FiscalOperation::NumberFate::Free)
            numbersHeld.insert({op.serie(), op.number()});
    }
    QStringList prune;
    for (FiscalOperation op : ops) {
        if (op.isOpen() || op.updatedAt >= documentsBefore)
            continue;
        // A number to void is work still to do; a free one is the next note's until one takes it.
        const bool numberPending = op.isNfce()
                && (op.numberFate == FiscalOperation::NumberFate::ToVoid
                    || (op.numberFate == FiscalOperation::NumberFate::Free
                        && !numbersHeld.contains({op.serie(), op.number()})));
        if (op.updatedAt < rowsBefore && !op.awaitingConfirmation && !numberPending
            && !salesUnderWay.contains(op.saleId)) {
            prune << op.id;
            continue;
        }
        if (op.document.isEmpty() && op.rawAnswer.isEmpty() && op.authorisedDocument.isEmpty())
            continue;
        op.document.clear();
        op.rawAnswer.clear();
        op.authorisedDocument.clear();
        co_await save(op);
    }
    if (prune.isEmpty())
        co_return;
    // The journal is the numbering's authority: before a number leaves it, the counter takes it
    // over. Queued ahead of the removal, so both reach the disk in that order.
    LocalStore &store = StorageService::storage();
    for (auto it = numbersAbove.cbegin(); it != numbersAbove.cend(); ++it) {
        if (nfce::NoteNumbering(store).next(it.key()) < it.value())
            store.put(nfce::NoteNumbering::storeKey(it.key()), StoreValue::integer(it.value()));
    }
    std::function<int()> work = [remove = store.journalRemover(), prune] {
        remove(prune);
        return 0;
    };
    auto future = startOffThread(std::move(work), &journalThread());
    takeResult(co_await future);
    Q_EMIT instance().changed();
}

namespace {

// One document of the archive folder, as its name tells it.
struct ArchivedDocument
{
    QFileInfo file;
    bool cancellation = false;
    // The signed offline NFC-e as issued, not the state's nfeProc.
    bool offline = false;
    bool nfce = false;
    qint64 saleId = 0;
    QString key;
};

QByteArray readArchived(const QFileInfo &file)
{
    QFile in(file.absoluteFilePath());
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// An NFC-e key's series, number and form of issue (9: offline), as the key spells them.
void numberFromKey(FiscalOperation &op)
{
    op.invoiceSerie = QString::number(op.accessKey.mid(22, 3).toInt());
    op.invoiceNumber = QString::number(op.accessKey.mid(25, 9).toLongLong());
    op.tpEmis = op.accessKey.mid(34, 1).toInt();
}

// Checks an archived NFC-e against the key its name carries: an nfeProc authorised by the state,
// or (offline) the signed note itself. Returns what is wrong, empty when nothing.
QString checkArchivedNote(const QByteArray &bytes, const QString &key, bool offline,
                          FiscalOperation &op)
{
    pugi::xml_document xml;
    if (!xml.load_buffer(bytes.constData(), size_t(bytes.size())))
        return u"not XML"_s;
    const pugi::xml_node note = offline ? xml.child("NFe") : xml.child("nfeProc").child("NFe");
    const pugi::xml_node info = note.child("infNFe");
    if (QString::fromUtf8(info.attribute("Id").value()) != u"NFe"_s + key)
        return u"not the note of its key"_s;
    if (offline) {
        if (QLatin1String(info.child("ide").child_value("tpEmis")) != u"9"_s)
            return u"not an offline note"_s;
        op.contingencySince = QDateTime::fromString(
                QString::fromUtf8(info.child("ide").child_value("dhCont")), Qt::ISODate);
        return {};
    }
    const pugi::xml_node protocol = xml.child("nfeProc").child("protNFe").child("infProt");
    const QLatin1String cStat(protocol.child_value("cStat"));
    if (QString::fromUtf8(protocol.child_value("chNFe")) != key
        || (cStat != u"100"_s && cStat != u"150"_s))
        return u"no authorisation protocol for its key"_s;
    // The protocol, where a later cancellation reads its number.
    const qsizetype from = bytes.indexOf("<protNFe");
    const qsizetype to = bytes.indexOf("</protNFe>", from);
    if (from >= 0 && to > from)
        op.rawAnswer = bytes.mid(from, to + 10 - from);
    return {};
}

} // namespace

QCoro::Task<int> FiscalJournal::recoverFromArchive()
{
    LocalStore &store = StorageService::storage();
    if (store.get(QString(archiveCheckedKey)).kind() == StoreValue::Kind::Bool
        || !store.journal().isEmpty())
        co_return 0;
    const std::optional<Unit> unit = signedInUnit();
    if (!unit || !unit->id || selectedUnitId() != *unit->id)
        co_return 0;
    static const QRegularExpression pattern(
            u"^(cancel_|offline_)?sale_(\\d+)_(cfe|nfce)_(\\d{44})(-\\d+)?\\.xml$"_s);
    const QDir folder(IoService::_localPath());
    const QDateTime since = QDateTime::currentDateTime().addDays(-archiveRecoveryDays);
    std::vector<ArchivedDocument> documents;
    // NFC-e keys the state authorised (an nfeProc is archived), and those it cancelled by
    // substitution: such a note never stood for its sale, the offline one did.
    QSet<QString> authorisedNotes;
    QSet<QString> substitutedNotes;
    // Per sale, the offline NFC-e found: the sale's document, which an online note of the same
    // sale authorised late must give way to.
    QHash<qint64, QString> offlineNoteOf;
    const QFileInfoList files = folder.entryInfoList(
            {u"*sale_*_cfe_*.xml"_s, u"*sale_*_nfce_*.xml"_s}, QDir::Files, QDir::Time);
    for (const QFileInfo &file : files) {
        if (file.lastModified() < since)
            break; // newest first: the rest is older
        const QRegularExpressionMatch match = pattern.match(file.fileName());
        if (!match.hasMatch())
            continue;
        ArchivedDocument document;
        document.file = file;
        document.cancellation = match.captured(1) == u"cancel_"_s;
        document.offline = match.captured(1) == u"offline_"_s;
        document.nfce = match.captured(3) == u"nfce"_s;
        document.saleId = match.captured(2).toLongLong();
        document.key = match.captured(4);
        if (document.offline && !document.nfce)
            continue;
        if (document.nfce && !document.cancellation) {
            if (!document.offline)
                authorisedNotes.insert(document.key);
            if (document.key.mid(34, 1) == u"9"_s)
                offlineNoteOf.insert(document.saleId, document.key);
        }
        if (document.nfce && document.cancellation
            && readArchived(file).contains("<tpEvento>110112</tpEvento>"))
            substitutedNotes.insert(document.key);
        documents.push_back(std::move(document));
    }
    int found = 0;
    bool complete = true;
    for (const ArchivedDocument &document : documents) {
        const bool cancellation = document.cancellation;
        const qint64 saleId = document.saleId;
        const QString &key = document.key;
        if (substitutedNotes.contains(key))
            continue;
        // An offline note whose nfeProc is archived is recovered as that nfeProc.
        if (document.offline && authorisedNotes.contains(key))
            continue;
        SalePtr current;
        try {
            current = co_await ApiService::getSale(saleId);
        } catch (const std::exception &e) {
            // Unknown for now: the whole look is done again on the next walk.
            qWarning().noquote() << "balcor: sale" << saleId
                                 << "could not be checked against the archive:" << e.what();
            complete = false;
            continue;
        }
        if (!current)
            continue;
        const bool known = cancellation ? current->canceledAt.has_value()
                                        : current->accessKey.value_or(QString()) == key;
        if (known)
            continue;
        const QByteArray bytes = readArchived(document.file);
        if (bytes.isEmpty())
            continue;
        FiscalOperation op
                = start(cancellation ? Kind::Cancellation : Kind::Emission, saleId, *unit->id);
        // Ordered as the documents came to be: an emission is reported before its cancellation.
        op.createdAt = document.file.lastModified().toUTC();
        op.state = State::Authorised;
        op.accessKey = key;
        op.authorisedAt = document.file.lastModified().toUTC();
        op.awaitingConfirmation = true;
        op.reason = cancellation ? u"Cancelamento recuperado da pasta de arquivos"_s : QString();
        op.lastError = u"Documento autorizado encontrado na pasta de arquivos e desconhecido do "
                       u"servidor. Confirme para enviá-lo."_s;
        if (document.nfce) {
            op.type = FiscalOperation::Document::Nfce;
            if (cancellation
                && !bytes.contains(QByteArray("<chNFe>" + key.toLatin1() + "</chNFe>"))) {
                qWarning().noquote() << "balcor: archived document" << document.file.fileName()
                                     << "was not taken: not the event of its key";
                continue;
            }
            if (!cancellation) {
                numberFromKey(op);
                const QString problem = checkArchivedNote(bytes, key, document.offline, op);
                if (!problem.isEmpty()) {
                    qWarning().noquote() << "balcor: archived document" << document.file.fileName()
                                         << "was not taken:" << problem;
                    continue;
                }
            }
        }
        if (document.offline) {
            // Printed for the customer and never transmitted: back to the contingency queue, for
            // the walks to transmit within the state's deadline; reported once confirmed.
            op.state = State::Queued;
            op.document = QString::fromUtf8(bytes);
            op.numberFate = FiscalOperation::NumberFate::InUse;
            op.archivePath.clear();
            op.authorisedAt = QDateTime();
            if (!op.contingencySince.isValid())
                op.contingencySince = op.createdAt;
            op.lastError = u"NFC-e emitida em contingência encontrada na pasta de arquivos e ainda "
                           u"não transmitida: será transmitida à SEFAZ automaticamente. Confirme "
                           u"para enviá-la ao servidor."_s;
        } else {
            op.authorisedDocument = bytes;
            op.archivePath = document.file.absoluteFilePath();
        }
        if (document.nfce && !cancellation && op.tpEmis != 9 && offlineNoteOf.contains(saleId)) {
            // Authorised after the sale went offline: the offline note stands for the sale, and
            // this one is cancelled by substitution once the state has that one.
            op.state = State::Unresolved;
            op.substituteKey = offlineNoteOf.value(saleId);
            op.lastError = u"A NFC-e "_s + key
                    + u" foi autorizada depois que a venda foi emitida em contingência (chave "_s
                    + op.substituteKey
                    + u"); ela deve ser cancelada por substituição. Chame o suporte."_s;
        }
        if (!document.nfce && !cancellation) {
            try {
                const CfeInfo info = NfcService::getInfo(QString::fromLatin1(bytes.toBase64()));
                op.invoiceNumber = info.invoiceNumber;
                op.invoiceSerie = info.invoiceSerie;
            } catch (const std::exception &e) {
                qWarning().noquote() << "balcor: archived document" << document.file.fileName()
                                     << "could not be read:" << e.what();
                continue;
            }
        }
        write(op);
        ++found;
    }
    if (complete) {
        store.put(QString(archiveCheckedKey), StoreValue::boolean(true));
        store.flush();
    }
    co_return found;
}

QCoro::Task<> FiscalJournal::confirmRecovered()
{
    for (FiscalOperation op : openOperations()) {
        if (!op.awaitingConfirmation)
            continue;
        op.awaitingConfirmation = false;
        op.lastError.clear();
        co_await save(op);
    }
    co_await reconcile(true);
}

void FiscalJournal::foldLegacyReports()
{
    LocalStore &store = StorageService::storage();
    const StoreValue value = store.get(QString(legacyReportsKey));
    if (value.kind() != StoreValue::Kind::List || value.asList()->empty())
        return;
    for (const StoreValue &item : *value.asList()) {
        if (item.kind() != StoreValue::Kind::Text)
            continue;
        Json report;
        try {
            report = Json::parse(item.asText().toStdString());
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: a kept report could not be read:" << e.what();
            continue;
        }
        const bool cancellation = report.value("kind", std::string()) == "cancel";
        FiscalOperation op
                = start(cancellation ? Kind::Cancellation : Kind::Emission,
                        report.value("id", qint64(0)), report.value("unit_id", qint64(0)));
        op.state = State::Authorised;
        op.accessKey = keyDigits(text(report, "access_key"));
        const QString document = text(report, cancellation ? "cancel_xml" : "authorization_xml");
        op.authorisedDocument = document.toUtf8();
        op.invoiceNumber = text(report, "invoice_number");
        op.invoiceSerie = text(report, "invoice_serie");
        op.reason = text(report, "reason");
        op.authorisedAt = QDateTime::fromString(
                text(report, cancellation ? "canceled_at" : "emission_at"), Qt::ISODateWithMs);
        op.lastError = u"Registro guardado por uma versão anterior; aguardando sincronização."_s;
        write(op);
    }
    // Only now: every kept report is in the journal, on the disk.
    store.put(QString(legacyReportsKey), StoreValue::list(std::make_shared<StoreList>()));
    store.flush();
}

} // namespace balcor
