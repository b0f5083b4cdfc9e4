#pragma once

#include "services/receipt_document.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>

namespace balcor {

/// The spooler took the queue and the job but refused its page or its data. what() is the text
/// the user sees after "Erro ao imprimir Cupom Fiscal: ".
class PrintRefusedError : public std::runtime_error
{
public:
    PrintRefusedError();
};

/// Reads an authorised document and prints its receipt on the receipt printer's queue. Holds no
/// state: a new one serves each print.
class PrinterController final
{
public:
    explicit PrinterController(QString queue = defaultQueue());

    /// The queue every receipt goes to: "BALCOR_ELGIN" unless the installation's settings name
    /// another (receipt-queue).
    static QString defaultQueue();

    /// The print jobs' own thread (one job at a time across the program).
    static QThreadPool *printThreads();
    /// Waits at most that long for print jobs under way; false when one is still hanging.
    static bool waitForPrintJobs(int milliseconds);

    const QString &queue() const { return m_queue; }

    /// The receipt fields of an authorised CF-e or NFC-e, or nothing when the text is not a
    /// document we can print from. Never throws.
    static std::optional<ReceiptDocument> parseXml(const QString &xmlText);

    /// Lays the receipt out (stamped with `printedAt`, local time) and sends it as one raw job.
    /// Completes once the spooler has the job. The spooler calls run on a worker thread, one job
    /// at a time across the program, so the window keeps painting meanwhile.
    ///
    /// Fails with ReceiptError when the layout fails (nothing is sent then), PrintJobError when
    /// the queue cannot be opened, the job cannot be started or a write is short, and
    /// PrintRefusedError when the spooler refused the page or the data.
    QCoro::Task<> printCustomLayout(ReceiptDocument document, QDateTime printedAt);
    /// The same, stamped with the current local time.
    QCoro::Task<> printCustomLayout(ReceiptDocument document);
    /// Prints the receipt of the authorised document `xmlText` (read as `document`): the DANFE
    /// NFC-e for an NFC-e, printCustomLayout()'s receipt for a CF-e. Fails as printCustomLayout().
    QCoro::Task<> printReceipt(QString xmlText, ReceiptDocument document, QDateTime printedAt);

    /// Sends ready-made receipt bytes as one raw job on the queue, off the calling thread; the
    /// result and errors are those of RawPrinter::printLines.
    QCoro::Task<bool> sendRaw(QByteArray bytes) const;

private:
    QString m_queue;
};

} // namespace balcor
