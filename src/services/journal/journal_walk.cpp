// The journal's walk: after sign-in and every few minutes, what is open moves on; and the
// journal's upkeep (old documents dropped, reports of earlier versions folded in).

#include "services/journal/fiscal_journal.h"

#include "models/json.h"
#include "models/store_value.h"
#include "platform/local_store.h"
#include "services/journal/journal_detail.h"
#include "services/nfce/note_numbering.h"
#include "services/off_thread.h"
#include "services/storage_service.h"

#include <QDebug>
#include <QHash>
#include <QSet>

#include <qcoro/qcorosignal.h>

#include <algorithm>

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

} // namespace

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
