#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace balcor {

/// One fiscal operation (the emission or the cancellation of one sale's document) as the journal
/// keeps it: what was about to be done, what the device answered, and how far it got.
struct FiscalOperation
{
    enum class Kind { Emission, Cancellation };
    /// The document behind the operation: the CF-e of the SAT device or the NFC-e of the state.
    enum class Document { Sat, Nfce };
    /// Forward only. Sent is written before the device call, Answered (with the raw bytes) before
    /// the answer is read. Unresolved and ReportRefused wait for a person; nothing leaves them by
    /// itself. Only finished operations are ever deleted, months later (FiscalJournal::compact).
    enum class State {
        Prepared, // document built and session drawn; the device has not been called
        Sent, // the device call is (or was) under way; its answer is not written yet
        Answered, // the answer's bytes are written; not interpreted yet
        Authorised, // the device authorised it; archived and reported next
        Refused, // the device refused it, or it never reached the device: nothing exists
        Reported, // the back office has it: done
        Unresolved, // the device authorised it but its answer cannot be used
        ReportRefused, // the back office refused the report of an authorised document
        Queued, // an NFC-e issued offline (contingency), printed, waiting to be transmitted
        Substituted, // an NFC-e the sale did not need, cancelled at the state by substitution
    };
    /// What becomes of an NFC-e's number once its note did not hold.
    enum class NumberFate {
        InUse, // the note holds it (or may): never handed out again
        Free, // the state never read a note with it: the next reservation takes it again
        // The state read a note with it and refused it. São Paulo no longer voids numbers: it
        // stays a gap in the numbering, recorded in the journal and the archive, and is never
        // handed out again.
        Gap,
        // Older stores only: waiting to be voided (read as such, and turned into a gap by the
        // next walk without a request to the state).
        ToVoid,
        Voided, // voided at the state by an older version
    };

    QString id;
    Kind kind = Kind::Emission;
    Document type = Document::Sat;
    State state = State::Prepared;
    qint64 saleId = 0;
    qint64 unitId = 0;
    int session = 0;
    /// The document handed to the device.
    QString document;
    /// The device's answer exactly as it came.
    QByteArray rawAnswer;
    /// The 44 digits of the CF-e: the one emitted, or the one a cancellation cancels.
    QString accessKey;
    /// A cancellation's own key (of the CFeCanc), once authorised.
    QString cancelKey;
    /// The authorised document as the device sent it (decoded from Base64).
    QByteArray authorisedDocument;
    QString invoiceNumber;
    QString invoiceSerie;
    /// A cancellation's reason, as the clerk typed it.
    QString reason;
    QDateTime createdAt;
    QDateTime updatedAt;
    /// When the device's answer was read as authorised.
    QDateTime authorisedAt;
    int reportAttempts = 0;
    QDateTime nextReportAt;
    /// Why the operation is where it is, in Portuguese, for the clerk and support.
    QString lastError;
    /// The back office's last answer to the report (status and body).
    QString backOfficeAnswer;
    /// The archive file of the authorised document; empty until it has been written.
    QString archivePath;
    /// NFC-e: 1 normal, 9 offline contingency; when contingency began (dhCont).
    int tpEmis = 1;
    QDateTime contingencySince;
    NumberFate numberFate = NumberFate::InUse;
    /// NFC-e: the key of the other note of the same sale that makes this one superfluous (an
    /// online note authorised after an offline one covered the sale: cancelled by substitution).
    QString substituteKey;
    /// Found in the archive by a new store (the old one was lost): reported only once a person
    /// confirms it.
    bool awaitingConfirmation = false;

    bool isOpen() const
    {
        return state != State::Reported && state != State::Refused && state != State::Substituted;
    }
    bool isNfce() const { return type == Document::Nfce; }
    /// The series and number as numbers (NFC-e; 0 when none).
    int serie() const { return invoiceSerie.toInt(); }
    qint64 number() const { return invoiceNumber.toLongLong(); }
    /// Waits for a person (shown in red).
    bool needsPerson() const { return state == State::Unresolved || state == State::ReportRefused; }

    QByteArray toBytes() const;
    /// Raises FormatError when the bytes are not a journal entry.
    static FiscalOperation fromBytes(const QByteArray &bytes);

    static QString stateName(State state);
    static QString numberFateName(NumberFate fate);
    static QString kindName(Kind kind);
    /// The state in the clerk's words.
    static QString stateText(State state);
    /// The same for an operation of that document: an NFC-e's words name the state's services,
    /// not the device.
    static QString stateText(State state, Document type);
    /// What became of an NFC-e's number, in the clerk's words; empty while a note holds it.
    static QString numberFateText(NumberFate fate);
    /// stateText of this operation, with what became of its number when it did not hold (a gap,
    /// above all): the journal's lists show this.
    QString statusText() const;
};

} // namespace balcor
