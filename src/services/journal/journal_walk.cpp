// The journal's walk: after sign-in and every few minutes, what is open moves on; and the
// journal's upkeep (old documents dropped, reports of earlier versions folded in).

#include "services/journal/fiscal_journal.h"

#include "models/json.h"
#include "models/store_value.h"
#include "platform/local_store.h"
#include "services/journal/hold_point.h"
#include "services/journal/journal_detail.h"
#include "services/nfce/note_numbering.h"
#include "services/off_thread.h"
#include "services/storage_service.h"

#include <QDebug>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <utility>
#include <vector>

namespace balcor {

using namespace Qt::StringLiterals;
using State = FiscalOperation::State;
using Kind = FiscalOperation::Kind;
using namespace journal_detail;

namespace {

bool g_reconciling = false;
// compact() reads every row and its thresholds are days: once an hour is plenty.
QDateTime g_lastCompact;
constexpr int kCompactEverySeconds = 3600;

// The forced walks waiting for the one under way to end.
std::vector<QPointer<QTimer>> &walkWaiters()
{
    static std::vector<QPointer<QTimer>> waiters;
    return waiters;
}

/// `co_await TimedOut(&timer)`: resumes the awaiting walk from the event loop after the timer's
/// timeout(), through a call queued to the timer (dropped with it). QCoro's awaiter of a signal
/// hands the signal's arguments on, and timeout()'s private tag comes out of a queued call as a
/// null reference.
class TimedOut
{
public:
    explicit TimedOut(QTimer *timer)
        : m_timer(timer)
    { }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        QObject::connect(
                m_timer, &QTimer::timeout, m_timer, [awaiting] { awaiting.resume(); },
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    }
    void await_resume() const noexcept { }

private:
    QTimer *m_timer;
};

// The row as the journal holds it now, when it is still what `copy` says and no flow is working
// on it; nothing otherwise (it is left for the next walk).
std::optional<FiscalOperation> unchanged(const FiscalOperation &copy)
{
    if (isRunning(copy.id))
        return std::nullopt;
    std::optional<FiscalOperation> now;
    try {
        now = FiscalJournal::find(copy.id);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: journal entry" << copy.id
                             << "could not be read again:" << e.what();
        return std::nullopt;
    }
    if (!now || now->state != copy.state || now->updatedAt != copy.updatedAt)
        return std::nullopt;
    return now;
}

// Writes on the row why the walk could not take it further; its state stays as it was.
void noteFailure(const QString &id, const QString &why)
{
    qWarning().noquote() << "balcor: journal entry" << id << "could not be walked:" << why;
    try {
        std::optional<FiscalOperation> op = FiscalJournal::find(id);
        if (!op)
            return;
        op->lastError = u"Erro ao verificar esta operação: "_s + why.left(300)
                + u". Nova tentativa automática."_s;
        FiscalJournal::write(*op);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: journal entry" << id
                             << "could not be written:" << e.what();
    }
}

// One step of a walk for one open row, read just now and marked running.
QCoro::Task<> walkRow(FiscalOperation op, std::optional<Unit> unit, qint64 selected, bool force,
                      int *stateStatus, QStringList *substitutions)
{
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
        co_await FiscalJournal::save(op);
        co_return;
    }
    // The device and the back office answer for the signed-in unit only.
    if (!unit || unit->id.value_or(0) != op.unitId)
        co_return;
    if (op.isNfce()) {
        op = co_await FiscalJournal::walkNfce(op, *unit, stateStatus);
        if (op.state == State::Unresolved && !op.substituteKey.isEmpty())
            *substitutions << op.id;
    } else {
        if (op.state == State::Answered) {
            FiscalJournal::interpret(op);
            co_await FiscalJournal::save(op);
        }
        if (op.state == State::Sent || (op.state == State::Unresolved && force))
            op = co_await FiscalJournal::recover(op, *unit);
    }
    if (op.state != State::Authorised || selected != op.unitId || op.awaitingConfirmation)
        co_return;
    if (!force && op.nextReportAt.isValid() && op.nextReportAt > QDateTime::currentDateTimeUtc())
        co_return;
    co_await FiscalJournal::report(op, true);
}

} // namespace

QCoro::Task<> FiscalJournal::reconcile(bool force)
{
    if (g_reconciling && !force)
        co_return;
    while (g_reconciling) {
        // Woken once, by a timer of its own: a signal shared by every waiter and awaited again
        // would resume a waiter twice when two walks end before it runs.
        QTimer wake;
        wake.setSingleShot(true);
        walkWaiters().push_back(&wake);
        co_await TimedOut(&wake);
    }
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
        for (const FiscalOperation &copy : openOperations()) {
            co_await holdPoint("diario:linha");
            // The copy was read before this walk awaited anything: a flow may have moved the row
            // on since (an emission that started and ended meanwhile). Only the row as it is now
            // is acted on, and only while nobody else is.
            const std::optional<FiscalOperation> op = unchanged(copy);
            if (!op)
                continue;
            RunningMark mark(op->id);
            try {
                co_await walkRow(*op, unit, selected, force, &stateStatus, &substitutions);
            } catch (const std::exception &e) {
                // One row that cannot go on must not hold back the others (their reports
                // above all): it says why, and the next walk tries it again.
                noteFailure(op->id, QString::fromUtf8(e.what()));
            }
        }
        for (const QString &id : std::as_const(substitutions)) {
            const std::optional<FiscalOperation> op = find(id);
            if (!op || !unit || isRunning(id))
                continue;
            RunningMark mark(id);
            try {
                co_await substitute(*op, *unit);
            } catch (const std::exception &e) {
                noteFailure(id, QString::fromUtf8(e.what()));
            }
        }
        recordGaps();
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the fiscal journal could not be reconciled:" << e.what();
    } catch (...) {
        qWarning().noquote() << "balcor: the fiscal journal could not be reconciled";
    }
    g_reconciling = false;
    for (const QPointer<QTimer> &waiter : std::exchange(walkWaiters(), {})) {
        if (waiter)
            waiter->start(0);
    }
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
    for (const FiscalOperation &copy : ops) {
        if (copy.isOpen() || copy.updatedAt >= documentsBefore)
            continue;
        // A number an older version left to void is work still to do (it becomes a gap); a free
        // one is the next note's until one takes it.
        const bool numberPending = copy.isNfce()
                && (copy.numberFate == FiscalOperation::NumberFate::ToVoid
                    || (copy.numberFate == FiscalOperation::NumberFate::Free
                        && !numbersHeld.contains({copy.serie(), copy.number()})));
        if (copy.updatedAt < rowsBefore && !copy.awaitingConfirmation && !numberPending
            && !salesUnderWay.contains(copy.saleId)) {
            prune << copy.id;
            continue;
        }
        if (copy.document.isEmpty() && copy.rawAnswer.isEmpty()
            && copy.authorisedDocument.isEmpty())
            continue;
        // Written from the row as it is now, never from the copy read before the writes above.
        std::optional<FiscalOperation> now = find(copy.id);
        if (!now || now->updatedAt != copy.updatedAt || isRunning(copy.id))
            continue;
        FiscalOperation &op = *now;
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
