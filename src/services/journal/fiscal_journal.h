#pragma once

#include "models/product.h"
#include "models/sale.h"
#include "models/unit.h"
#include "services/journal/fiscal_operation.h"
#include "services/nfce/a1_certificate.h"

#include <QByteArray>
#include <QDateTime>
#include <QLatin1String>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

namespace balcor {
/// The fiscal journal: the record of every fiscal operation, kept in the local store's file and
/// written durably at each step (a write returns only once it is on disk, and a failed write
/// raises), so that no authorised document is lost and none is emitted twice, whatever crashes
/// or hangs. What an answer means, and what happens next to an operation, is decided here.
class FiscalJournal final : public QObject
{
    Q_OBJECT
public:
    /// The notifier of changes (for the screens); lives as long as the program.
    static FiscalJournal &instance();

    /// Store key of the reports kept by earlier versions, folded into the journal once.
    static constexpr QLatin1String legacyReportsKey {"pendingReports"};
    /// Minutes between two walks of the journal while signed in.
    static constexpr int reconcileMinutes = 3;

    /// A new operation, not yet written.
    static FiscalOperation start(FiscalOperation::Kind kind, qint64 saleId, qint64 unitId);

    /// Every operation, oldest first.
    static std::vector<FiscalOperation> all();
    /// The operations `keep` accepts, oldest first, without copying the others: the journal
    /// holds months of finished operations, and the walks and screens mostly want a few.
    static std::vector<FiscalOperation>
    select(const std::function<bool(const FiscalOperation &)> &keep);
    /// The open operations (isOpen), oldest first.
    static std::vector<FiscalOperation> openOperations();
    /// The operations of one sale, oldest first.
    static std::vector<FiscalOperation> ofSale(qint64 saleId);
    static std::optional<FiscalOperation> find(const QString &id);
    /// Whether the operation had gone out (its row on disk says Sent, or further) when a write
    /// failed: the clerk must not be told that nothing was sent when the device or the state may
    /// hold the document. An unreadable row counts as gone out.
    static bool wentOut(const QString &id);

    /// Writes the operation durably (updatedAt set now) and tells the screens. Raises StoreError.
    static void write(FiscalOperation &operation);
    /// write() for another thread; safe after the store has closed (it then raises). Does not
    /// tell the screens: the thread that reads the result does.
    static std::function<void(FiscalOperation &)> writer();
    /// write() on the journal's own thread, so that the user-interface thread never waits for
    /// the disk. Raises StoreError.
    static QCoro::Task<> save(FiscalOperation &operation);

    /// Waits at most that long for journal writes under way (at the end of the program, before
    /// the store closes); false when one is still waiting for the disk.
    static bool waitForWrites(int milliseconds);

    /// True when the sale has an operation that is not Refused: no second emission is offered.
    static bool blocksEmission(qint64 saleId);
    /// What the details dialog says of a sale whose emission is blocked but whose document the
    /// sale does not show; empty when there is nothing to say.
    static QString saleStatusText(qint64 saleId);
    /// The same two over a sale's operations already read (ofSale).
    static bool blocksEmission(const std::vector<FiscalOperation> &saleOperations);
    static QString saleStatusText(const std::vector<FiscalOperation> &saleOperations);
    /// The access key of the last CF-e this PC's SAT device made for the unit: the only one the
    /// device cancels. Nothing when the journal does not know it for sure (no CF-e yet, or the
    /// newest call to the device may have made one whose answer is not in).
    static std::optional<QString> lastCfeKey(qint64 unitId);
    /// Gives the sale the fields of its authorised operations the back office does not show yet
    /// (access key, document, number, series, time; reason and cancellation), so that it shows
    /// as emitted or cancelled.
    static void applyTo(Sale &sale);

    /// Open operations (neither Reported nor Refused), and the worst of them.
    struct Summary
    {
        int open = 0;
        int needPerson = 0;
        std::optional<FiscalOperation::State> worst;
    };
    static Summary summary();

    /// Reads the answer bytes of an Answered operation and moves it to Authorised, Refused or
    /// Unresolved, filling key, document, number and series. Authorised is decided by the code
    /// (06000 / 07000) or by a key present, never by whether the document can be read.
    static void interpret(FiscalOperation &operation);
    /// What the clerk is told of an interpreted operation that is not Authorised.
    static QString refusalNotice(const FiscalOperation &operation);

    /// The archive file name of an authorised document (it carries the key, so nothing is ever
    /// overwritten).
    static QString archiveName(const FiscalOperation &operation);
    /// Writes the authorised document into the archive; true when it is there. Records the path,
    /// or the failure, in the operation (the caller writes it).
    static bool archive(FiscalOperation &operation);
    /// The archive file name of an offline NFC-e as issued (signed, not yet authorised).
    static QString offlineArchiveName(const FiscalOperation &operation);
    /// Writes a Queued offline note's signed XML into the archive before it is printed: until the
    /// state has it, the journal and this file are its only copies. Never over an existing file;
    /// true when it is there.
    static bool archiveOffline(const FiscalOperation &operation);

    /// The sale as the back office must learn it from an authorised operation.
    static SalePtr reportedSale(const FiscalOperation &operation);

    /// Carries out an operation (Prepared, with its document, session and, for a cancellation,
    /// key and reason) on the SAT device of `unit`, writing it down at every step: Prepared, Sent
    /// before the call, Answered with the answer's bytes before they are read. Then reads the
    /// answer; a call that got no usable answer is asked of the device again (its session) at
    /// once. Returns the operation as it ended: Authorised, Refused, Unresolved, or still Sent
    /// (no answer at all; the journal's walks will ask again). Raises StoreError when the first
    /// write fails: then nothing was sent.
    static QCoro::Task<FiscalOperation> perform(FiscalOperation operation, Unit unit);
    /// Asks the device what became of a Sent or Unresolved operation's session. Returns it moved
    /// on (written) when the device knew, unchanged otherwise.
    static QCoro::Task<FiscalOperation> recover(FiscalOperation operation, Unit unit);

    /// Archives (when not yet) and reports an Authorised operation, and records the outcome:
    /// Reported, ReportRefused (a refusal on the merits), or still Authorised with the next
    /// attempt set. `checkFirst` asks the back office whether it already has the document (after
    /// a crash or a lost answer the report may have been taken). True when Reported.
    static QCoro::Task<bool> report(FiscalOperation operation, bool checkFirst);

    /// Walks the open operations of the signed-in unit: asks the device what became of calls
    /// whose answer never came, interprets written answers, reports what is authorised (the
    /// failed ones after their back-off unless `force`). Never raises. A walk already under way
    /// makes a timed walk return at once; a forced one (someone waits for its outcome) waits for
    /// it to end and then walks again, since the walk under way may have read the journal
    /// before what is wanted now was written.
    static QCoro::Task<> reconcile(bool force = false);

    /// Store key set once a new store has looked through the archive.
    static constexpr QLatin1String archiveCheckedKey {"journalArchiveChecked"};
    /// Store key set while a new store's look through the archive has documents left to check
    /// (a look-up that failed): the next walks resume it, whatever the journal holds by then.
    static constexpr QLatin1String archivePendingKey {"journalArchivePending"};
    /// Days of archive a new store looks through.
    static constexpr int archiveRecoveryDays = 7;
    /// A new store (empty journal, never checked) looks through the archive of the last days:
    /// the authorised documents (CF-e, NFC-e and their cancellations) whose sales the back office
    /// does not show as emitted (or cancelled) become operations awaiting a person's
    /// confirmation. An offline NFC-e the state never received goes back to the contingency
    /// queue (Queued, its number in use): the walks transmit it, and it is reported once
    /// confirmed. Returns how many.
    static QCoro::Task<int> recoverFromArchive();
    /// The person confirmed the documents found in the archive: they are reported now.
    static QCoro::Task<> confirmRecovered();

    /// Days after which a finished operation (Reported or Refused) keeps its record but no longer
    /// its documents (sent, answer, authorised), which the archive and the back office hold.
    static constexpr int compactAfterDays = 7;
    /// Days after which a finished operation leaves the journal. By then the back office has had
    /// it for months, the archive keeps its files for good, and the month it belongs to has been
    /// closed by the accountant (by the 20th of the next month) with room to spare; the journal
    /// only has to answer for what is still under way, and reading it is part of every walk.
    static constexpr int pruneAfterDays = 90;
    /// Drops the documents of operations finished more than compactAfterDays ago, and the rows of
    /// those finished more than pruneAfterDays ago: never an open one, never one of a sale with
    /// an open one, never an NFC-e number still to be voided or free for the next note. The
    /// numbering counter is raised past every number the journal holds first, so the next
    /// number never goes down.
    static QCoro::Task<> compact();

    /// The reports kept by earlier versions become Authorised operations (read once, then the old
    /// key is emptied). Raises StoreError when the journal cannot be written.
    static void foldLegacyReports();

    // ---- NFC-e ---------------------------------------------------------------------------

    /// Whether the sale's document is an NFC-e (its authorised document is a note or nfeProc).
    static bool isNfceDocument(const Sale &sale);

    /// Cancels an authorised NFC-e at the state (event 110111, the clerk's reason as xJust),
    /// written down at every step like an emission: Prepared, Sent before the post, then
    /// Authorised (the procEventoNFe kept for the archive), Refused with the state's reason, or
    /// still Sent (no answer; the walks ask the state). The cancellation of an offline note the
    /// state does not have yet is Queued and sent by the walk after its authorisation. Raises
    /// StoreError when the first write fails: then nothing was sent.
    static QCoro::Task<FiscalOperation> cancelNfce(FiscalOperation operation, Unit unit);

    /// Reserves the next number of `serie` for the (Prepared, NFC-e) operation and writes the
    /// operation with it before returning, so that the number is on disk before any note uses
    /// it: never handed out twice, even across a crash. A number whose note the state never read
    /// (Free) is taken again first; the counter of earlier versions (NoteNumbering's store key)
    /// is a floor and is kept up to date. Raises StoreError (nothing reserved) or NoteError.
    static QCoro::Task<> reserveNumber(FiscalOperation &operation, int serie);
    /// The number reserveNumber would give `serie` now (for the fiscal panel).
    static qint64 nextNumber(int serie);

    /// What an NFC-e emission needs beyond the operation.
    struct NfceInput
    {
        Sale sale;
        ProductList catalogue;
        nfce::A1Certificate certificate;
    };
    /// Emits the sale's NFC-e through the journal: number reserved, note built and signed, entry
    /// written with the key, Sent written before the authorisation; the outcome as SefazClient
    /// decides it. When the state cannot be reached the sale is issued offline at once (a new
    /// number, tpEmis 9) and queued. Returns the operation that now stands for the sale:
    /// Authorised, Refused, Queued (offline), or Sent (no answer; the walks will ask).
    static QCoro::Task<FiscalOperation> performNfce(FiscalOperation operation, Unit unit,
                                                    NfceInput input);

    /// One step of a walk for an NFC-e operation of `unit`: a Sent one is asked of the state by
    /// its key; a Queued (offline) one is transmitted once the state's status service answers
    /// in operation (`stateStatus`: -1 not asked yet in this walk, 0 down, 1 up). Returns the
    /// operation moved on (written) or unchanged.
    static QCoro::Task<FiscalOperation> walkNfce(FiscalOperation operation, Unit unit,
                                                 int *stateStatus);
    /// An online note the state authorised after an offline one covered its sale: once the
    /// offline one is authorised too, the online one is cancelled by substitution (110112) and
    /// ends Substituted, its event archived. Returns it moved on (written) or unchanged.
    static QCoro::Task<FiscalOperation> substitute(FiscalOperation operation, Unit unit);

    /// A note waiting in the contingency queue, as the fiscal panel shows it.
    struct QueuedNote
    {
        QString operationId;
        qint64 saleId = 0;
        QString accessKey;
        QString number;
        QString serie;
        QDateTime issuedAt;
        qint64 ageSeconds = 0;
        /// From 12 hours on (the state takes it up to 24 hours after issue).
        bool late = false;
        /// The state rejected it on transmission: a person must fix it (lastError says why).
        bool rejected = false;
        QString lastError;
    };
    /// Hours after which a queued note is shown in red.
    static constexpr int contingencyWarningHours = 12;
    /// The offline notes not yet authorised, oldest first, with their ages now.
    static std::vector<QueuedNote> contingencyQueue();
    /// The NFC-e numbers that are gaps (numberFate Gap), oldest first.
    static std::vector<FiscalOperation> gaps();
    /// Part of every walk: rows an older version left to be voided become gaps (São Paulo no
    /// longer voids numbers; nothing is asked of the state), and every gap has its record in the
    /// archive, where a new store reads the numbers already used.
    static void recordGaps();

    /// Marks an operation as running in this process, so that a walk does not ask the device
    /// about a call that is still under way.
    static void setRunning(const QString &id, bool running);

Q_SIGNALS:
    void changed();
    /// A walk of the journal has ended.
    void walked();

private:
    FiscalJournal() = default;
};

} // namespace balcor
