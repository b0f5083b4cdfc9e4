// The journal's store: reading and writing entries, what the screens ask of them, and the
// archiving and report of an authorised document.

#include "services/journal/fiscal_journal.h"

#include "models/errors.h"
#include "models/json.h"
#include "models/store_value.h"
#include "models/unit.h"
#include "platform/crash_point.h"
#include "platform/local_store.h"
#include "services/api_service.h"
#include "services/io_service.h"
#include "services/journal/hold_point.h"
#include "services/journal/journal_detail.h"
#include "services/off_thread.h"
#include "services/storage_service.h"
#include "services/text_decoding.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QThreadPool>
#include <QUuid>

#include <algorithm>
#include <memory>

namespace balcor {

using namespace Qt::StringLiterals;
using State = FiscalOperation::State;
using Kind = FiscalOperation::Kind;
using namespace journal_detail;

namespace {

// How bad a state is for the indicator: what waits for a person first.
int severity(State state)
{
    // Only the order of these ranks matters. summary() replaces its worst state on a strictly
    // higher rank, so between Sent and Answered, both 3, the older entry's state stays.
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

// The back office's failure on the merits: a later attempt would get the same answer.
bool refusedOnTheMerits(int status)
{
    // The four excluded codes concern the session, timing or load rather than the document, so the
    // same report can succeed later. For example, 422 ends in ReportRefused, while 401, 429 and
    // 503 are tried again after a pause.
    return status >= 400 && status < 500 && status != 401 && status != 403 && status != 408
            && status != 429;
}

int backOffSeconds(int attempts)
{
    // 30 s, 1 min, 2 min, ... up to 30 min between two attempts.
    const int exponent = std::min(attempts - 1, 6);
    // Attempt 1 gives 30 << 0 = 30 s, attempt 3 gives 30 << 2 = 120 s, and attempt 7 gives 30 << 6
    // = 1920 s, cut to 1800. The inner max covers a count of 0, whose exponent of -1 would be an
    // undefined shift; the min above keeps large counts from overflowing it.
    return std::min(30 << std::max(exponent, 0), 30 * 60);
}

} // namespace

namespace journal_detail {

QThreadPool &journalThread()
{
    // Writes of the user-interface thread's flows wait for the disk here; one thread keeps
    // them in order. Never destroyed, like the device thread.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        // A negative expiry keeps the one thread alive between writes instead of ending it after
        // an idle period.
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

// Number of marks held per operation id, kept in memory only, so a restart begins with nothing
// marked. The map has no lock of its own: set and read marks from one thread.
QHash<QString, int> &running()
{
    static QHash<QString, int> marks;
    return marks;
}

bool isRunning(const QString &id)
{
    // value() yields 0 for an unknown id without inserting it, so asking does not grow the map.
    return running().value(id) > 0;
}

// Holds a mark for as long as the object lives, so that a flow releases it on every way out of its
// scope, an early return or an exception included.
RunningMark::RunningMark(QString id)
    : m_id(std::move(id))
{
    FiscalJournal::setRunning(m_id, true);
}

RunningMark::~RunningMark()
{
    FiscalJournal::setRunning(m_id, false);
}

// A unit that is absent and a stored value that is not a Unit record both give nullopt, so callers
// have one case to handle.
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
    // 0 stands for no selected unit, and is also the answer when the stored value is of another
    // kind.
    return unit.kind() == StoreValue::Kind::Int ? unit.asInt() : 0;
}

} // namespace journal_detail

// ---- the journal ------------------------------------------------------------------------------

FiscalJournal &FiscalJournal::instance()
{
    static FiscalJournal *journal = new FiscalJournal;
    return *journal;
}

// Builds the entry in memory only; nothing is in the journal until write(), writer() or save()
// stores it. The fresh id becomes the row's key, and the UTC creation time keeps the oldest-first
// order independent of time zone and clock changes.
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

// Passes every readable row to keep and returns copies of the chosen ones, oldest first;
// saleStatusText() and applyTo() depend on that order. A row that cannot be parsed is logged and
// left out, so one damaged entry does not take the others with it.
std::vector<FiscalOperation>
FiscalJournal::select(const std::function<bool(const FiscalOperation &)> &keep)
{
    // Rows are parsed once: the screens ask for the journal at every redraw, and a row that has
    // not been written again is the very same bytes (shared, not copied) as last time.
    struct Parsed
    {
        // Holding the array keeps its buffer allocated, so the address cannot be reused for other
        // content while the entry is cached. Without this copy the pointer comparison below could
        // take a new row for the old one.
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
        // Caught per row, inside the loop, so that the remaining rows are still read.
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
    // With 10 rows the cache is dropped once it holds more than 84 entries. Losing it costs only
    // one more parse of each row.
    if (cache.size() > rows.size() * 2 + 64)
        cache.clear(); // a store that was replaced, or rows pruned: start again
    // The hash yields rows in no fixed order, so entries created in the same millisecond are
    // ordered by id to give the same list every time.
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

// Answers for the newest emission that may have made a CF-e, or not at all. If that one is still
// Sent and an older one is Authorised, the result is nullopt: the older key might no longer be the
// last one.
std::optional<QString> FiscalJournal::lastCfeKey(qint64 unitId)
{
    using State = FiscalOperation::State;
    const std::vector<FiscalOperation> calls = select([unitId](const FiscalOperation &op) {
        // Every emission that reached the device may have made a CF-e, whatever came back; a
        // refused one made none.
        return op.kind == FiscalOperation::Kind::Emission && !op.isNfce() && op.unitId == unitId
                && op.state != State::Prepared && op.state != State::Refused;
    });
    const auto newest = std::max_element(calls.cbegin(), calls.cend(),
                                         [](const FiscalOperation &a, const FiscalOperation &b) {
                                             return a.createdAt < b.createdAt;
                                         });
    // The end check must come first, since a unit without such emissions gives an empty list and
    // nothing to dereference.
    if (newest == calls.cend() || newest->accessKey.isEmpty())
        return std::nullopt;
    // In these three states the document is authorised; ReportRefused concerns the back office
    // alone. Sent, Answered or Unresolved leave open whether the key became a CF-e.
    if (newest->state != State::Authorised && newest->state != State::Reported
        && newest->state != State::ReportRefused)
        return std::nullopt;
    return newest->accessKey;
}

// Reads the row from the store, past the cache of select(). Unlike select(), it lets a parse
// failure out as an exception, which wentOut() turns into its careful answer.
std::optional<FiscalOperation> FiscalJournal::find(const QString &id)
{
    const QHash<QString, QByteArray> rows = StorageService::storage().journal();
    const auto found = rows.constFind(id);
    if (found == rows.cend())
        return std::nullopt;
    return FiscalOperation::fromBytes(found.value());
}

bool FiscalJournal::wentOut(const QString &id)
{
    try {
        const std::optional<FiscalOperation> row = find(id);
        // A missing row counts as not gone out. A refused one does so only when its number is free
        // again; with any other fate of the number it still counts as gone out.
        return row && row->state != FiscalOperation::State::Prepared
                && !(row->state == FiscalOperation::State::Refused
                     && row->numberFate == FiscalOperation::NumberFate::Free);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: journal entry" << id << "could not be read:" << e.what();
    }
    // Unknown: the careful answer.
    return true;
}

// Stores on the calling thread, whereas save() hands the bytes to the journal thread. The signal
// follows the write, so listeners that read the journal find the new row.
void FiscalJournal::write(FiscalOperation &operation)
{
    writer()(operation);
    Q_EMIT instance().changed();
}

// The store's writer is fetched here, once, and kept in the returned function. That function does
// not emit changed(), so whoever calls it must see to the signal, as write() does.
std::function<void(FiscalOperation &)> FiscalJournal::writer()
{
    return [write = StorageService::storage().journalWriter()](FiscalOperation &operation) {
        // Stamped before toBytes(), so that the stored row and the caller's copy carry the same
        // time. report() compares the two to detect a stale copy.
        operation.updatedAt = QDateTime::currentDateTimeUtc();
        write(operation.id, operation.toBytes());
    };
}

QCoro::Task<> FiscalJournal::save(FiscalOperation &operation)
{
    operation.updatedAt = QDateTime::currentDateTimeUtc();
    // The row is turned into bytes here, before the work is queued. The journal thread therefore
    // never touches the operation, and changes made to it afterwards do not slip into this write.
    std::function<int()> work = [write = StorageService::storage().journalWriter(),
                                 id = operation.id, bytes = operation.toBytes()] {
        write(id, bytes);
        return 0;
    };
    auto future = startOffThread(std::move(work), &journalThread());
    takeResult(co_await future);
    Q_EMIT instance().changed();
}

// Covers the writes queued by save(); those of write() are finished when it returns. False means
// the time ran out with work still pending.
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
    // Everything but a refused or substituted entry blocks, a merely Prepared or an already
    // Reported one included. The kind is not looked at, so a cancellation entry blocks as well. A
    // sale without entries is free.
    return std::any_of(ops.cbegin(), ops.cend(), [](const FiscalOperation &op) {
        return op.state != State::Refused && op.state != State::Substituted;
    });
}

QString FiscalJournal::saleStatusText(const std::vector<FiscalOperation> &ops)
{
    // Walks from the end because the list is oldest first: the newest open emission that has
    // something to say decides the text.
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
            // For an NFC-e the text stored with the operation is shown as it is, without the SAT
            // wording or the key added.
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
        // These states have no message of their own. The break leaves only the switch, so the
        // search goes on with the next older entry.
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

// Fills gaps in a sale from its journal entries, so that a document the back office does not know
// yet still shows. Values the sale already carries win, and because entries come oldest first, the
// first matching one fills the gap and later ones leave it alone.
void FiscalJournal::applyTo(Sale &sale)
{
    if (!sale.id)
        return;
    for (const FiscalOperation &op : ofSale(*sale.id)) {
        // ReportRefused belongs here: the document itself is authorised, and only its registration
        // on the server was turned down.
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
            // Reason, time and XML are set together under the one test of canceledAt, so they
            // always come from the same cancellation.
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
        // The first open entry is taken whatever its rank, so worst is empty only when nothing is
        // open.
        if (!summary.worst || severity(op.state) > severity(*summary.worst))
            summary.worst = op.state;
    }
    return summary;
}

// ---- archive and report ----------------------------------------------------------------------

QString FiscalJournal::archiveName(const FiscalOperation &op)
{
    // For sale 12 with key K this gives sale_12_cfe_K.xml for a CF-e emission and
    // cancel_sale_12_nfce_K.xml for an NFC-e cancellation.
    const QString sale = QString::number(op.saleId);
    const QString type = op.isNfce() ? u"_nfce_"_s : u"_cfe_"_s;
    return op.kind == Kind::Emission ? u"sale_"_s + sale + type + op.accessKey + u".xml"_s
                                     : u"cancel_sale_"_s + sale + type + op.accessKey + u".xml"_s;
}

// Changes only the operation in memory: archivePath on success, lastError on failure. The caller
// has to save it. A recorded path whose file has since disappeared does not count, and the
// document is written again.
bool FiscalJournal::archive(FiscalOperation &op)
{
    if (!op.archivePath.isEmpty() && QFile::exists(op.archivePath))
        return true;
    QString name = archiveName(op);
    // Never over another document: a file of the same name with other bytes stays, and this
    // one goes beside it.
    const QString folder = IoService::_localPath();
    // If the plain name holds other bytes, the loop tries the name ending in -2, then -3, until a
    // name is free or a file with the same content turns up.
    for (int n = 2; QFile::exists(folder + u'/' + name); ++n) {
        QFile existing(folder + u'/' + name);
        // An earlier run may have written the file and stopped before its path was saved. Finding
        // the same bytes adopts that file instead of adding a duplicate.
        if (existing.open(QIODevice::ReadOnly) && existing.readAll() == op.authorisedDocument) {
            op.archivePath = existing.fileName();
            return true;
        }
        // Starts from the plain name each time and chops the four characters of .xml, so suffixes
        // do not pile up as -2-3.
        name = archiveName(op).chopped(4) + u'-' + QString::number(n) + u".xml"_s;
    }
    if (!IoService::write(name, op.authorisedDocument)) {
        op.lastError = u"O documento autorizado (chave "_s + op.accessKey
                + u") não pôde ser gravado na pasta de arquivos "_s
                + QDir::toNativeSeparators(folder) + u"."_s;
        return false;
    }
    // Set only after the write succeeded, so a failed attempt leaves no path to a file that was
    // never completed.
    op.archivePath = folder + u'/' + name;
    return true;
}

QString FiscalJournal::offlineArchiveName(const FiscalOperation &op)
{
    // The prefix of its own keeps the signed note apart from the authorised document of the same
    // sale and key, which archiveName() would otherwise give the same name.
    return u"offline_sale_"_s + QString::number(op.saleId) + u"_nfce_"_s + op.accessKey + u".xml"_s;
}

bool FiscalJournal::archiveOffline(const FiscalOperation &op)
{
    // The key is the part of the file name that tells notes apart, so without a well-formed one
    // nothing is written.
    if (op.document.isEmpty() || !isKey(op.accessKey))
        return false;
    // The key names this very note (its number, cNF and time): a file of that name is it.
    if (QFile::exists(IoService::_localPath() + u'/' + offlineArchiveName(op)))
        return true;
    return IoService::write(offlineArchiveName(op), op.document.toUtf8());
}

// Builds a sale holding just what the journal knows. report() sends it and applyTo() copies from
// it, so a change here alters both what the back office receives and what the sale shows.
SalePtr FiscalJournal::reportedSale(const FiscalOperation &op)
{
    auto sale = std::make_shared<Sale>();
    sale->id = op.saleId;
    sale->accessKey = op.accessKey;
    // An entry without an authorisation time falls back to its last write, so the sale still gets
    // a date.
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

// Archives first, then reports, then stores one of three outcomes: Reported, ReportRefused, or
// still Authorised with a time for the next attempt. The operation is taken by value because the
// coroutine uses it after suspending, when a caller's object may be gone. True means the back
// office has the record.
QCoro::Task<bool> FiscalJournal::report(FiscalOperation op, bool checkFirst)
{
    if (op.state != State::Authorised)
        co_return op.state == State::Reported;
    // A copy read before someone else moved the row on (reported it, or found it unusable) is
    // not reported again.
    if (const std::optional<FiscalOperation> now = find(op.id);
        now && (now->state != op.state || now->updatedAt != op.updatedAt))
        co_return now->state == State::Reported;
    const bool emission = op.kind == Kind::Emission;
    if (!archive(op)) {
        // The archive is the second copy: nothing is reported before it is there.
        try {
            // Keeps the reason in the row. The state stays Authorised, so a later call starts
            // again with the archive.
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
    co_await holdPoint(emission ? "emissao:arquivada" : "cancelamento:arquivado");
    // Captures by reference, so it may only be awaited inside this coroutine, while op is alive. A
    // failed query answers false, meaning not known to be there, and the report then goes ahead or
    // stays open.
    const auto backOfficeHasIt = [&op, emission]() -> QCoro::Task<bool> {
        try {
            const SalePtr current = co_await ApiService::getSale(op.saleId);
            // An emission must match by key, since the sale could carry another document. For a
            // cancellation any cancellation time is enough.
            co_return current
                    && (emission ? current->accessKey.value_or(QString()) == op.accessKey
                                 : current->canceledAt.has_value());
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: sale" << op.saleId
                                 << "could not be checked against its report:" << e.what();
        }
        co_return false;
    };
    // At most one of the two is true at the end; both false means the outcome is unknown or
    // temporary and leads to another attempt.
    bool taken = false;
    bool refused = false;
    QString answer;
    // After a crash or a lost answer the back office may have taken the report already: a
    // second one would be refused, or counted twice.
    if (checkFirst && co_await backOfficeHasIt())
        taken = true, answer = u"o servidor já tinha o registro"_s;
    if (!taken) {
        const SalePtr sale = reportedSale(op);
        // Counted before the call, so a first failure reaches backOffSeconds() as 1 and waits 30
        // s.
        ++op.reportAttempts;
        try {
            if (emission) {
                const Json result = co_await ApiService::postIssueCfe(sale);
                answer = QString::fromStdString(result.dump());
                // Only an object whose result is the string success counts as taken. Any other
                // reply, even one that is no object, leaves both flags false and is tried again.
                const auto found = result.is_object() ? result.find("result") : result.end();
                taken = found != result.end() && found->is_string()
                        && found->get<std::string>() == "success";
            } else {
                taken = co_await ApiService::cancelSale(sale);
                // A plain false is not a refusal: only an error status can set refused, so the
                // cancellation is reported again later.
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
    // Gives back the mark set before the first wait. Without this the id would count as running
    // for the rest of the session.
    setRunning(op.id, false);
    op.backOfficeAnswer = answer;
    if (taken) {
        op.state = State::Reported;
        op.lastError.clear();
    } else if (refused) {
        // Leaving Authorised is what stops the retries: the first test of report() turns this
        // entry away from now on.
        op.state = State::ReportRefused;
        op.lastError = u"O servidor recusou o registro ("_s + answer.left(200)
                + u"). Chame o suporte com a chave "_s + op.accessKey + u"."_s;
        qWarning().noquote() << "balcor: the report of sale" << op.saleId
                             << "was refused; it stays in the journal:" << answer;
    } else {
        // The state stays Authorised. report() does not look at this time itself, so whoever
        // starts the retries has to respect it.
        op.nextReportAt
                = QDateTime::currentDateTimeUtc().addSecs(backOffSeconds(op.reportAttempts));
        op.lastError = u"Não sincronizado com o servidor; nova tentativa automática."_s;
        qWarning().noquote() << "balcor: the report of sale" << op.saleId
                             << "was not taken yet:" << answer.left(300);
    }
    try {
        // If this fails, the stored row still says Authorised although the back office may have
        // the record. A later report with checkFirst then finds it there instead of sending it
        // twice.
        co_await save(op);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: journal entry" << op.id
                             << "could not be written:" << e.what();
    }
    if (taken)
        crashPoint(emission ? "emissao:relatada" : "cancelamento:relatado");
    co_return taken;
}

// ---- operations under way ------------------------------------------------------------------

void FiscalJournal::setRunning(const QString &id, bool isRunning)
{
    // Counted: a step marks the row it works on inside the flow that marked it first.
    int &marks = running()[id];
    // A flow's mark makes 1 and a step inside it 2; the step's release returns to 1, still
    // running, and the flow's to 0.
    marks += isRunning ? 1 : -1;
    // Removing the entry invalidates the marks reference, so this has to stay the last use of it.
    if (marks <= 0)
        running().remove(id);
}
} // namespace balcor
