#include "controllers/printer_controller.h"

#include <QThreadPool>

#include "services/custom_printer.h"
#include "services/nfce/danfe_nfce.h"
#include "services/off_thread.h"
#include "services/raw_printer.h"
#include "services/receipt_reader.h"
#include "services/settings.h"

#include <mutex>
#include <utility>

namespace balcor {

namespace {

// A printer takes one job at a time; so does the program, even if two prints are started close
// together (a second waits for the first instead of interleaving spooler calls).
std::mutex &jobLock()
{
    static std::mutex lock;
    return lock;
}

bool runJob(const QString &queue, const QByteArray &bytes)
{
    const std::lock_guard lock(jobLock());
    return RawPrinter(queue).printLines({bytes});
}

} // namespace

PrintRefusedError::PrintRefusedError()
    : std::runtime_error("Erro na impresão, tente novamente")
{ }

PrinterController::PrinterController(QString queue)
    : m_queue(std::move(queue))
{ }

QString PrinterController::defaultQueue()
{
    return Settings::current().receiptQueue;
}

std::optional<ReceiptDocument> PrinterController::parseXml(const QString &xmlText)
{
    return ReceiptReader::parseXml(xmlText);
}

QThreadPool *PrinterController::printThreads()
{
    // A pool of their own: a spooler call that hangs holds neither sign-in's parsing nor the end
    // of the program (which waits for it only a bounded time). Never destroyed, for the same
    // reason.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return pool;
}

bool PrinterController::waitForPrintJobs(int milliseconds)
{
    return printThreads()->waitForDone(milliseconds);
}

QCoro::Task<bool> PrinterController::sendRaw(QByteArray bytes) const
{
    // The spooler blocks for as long as it takes to reach the printer (seconds for a queue on
    // the network): never on the user-interface thread. Only values cross to the worker.
    // (Named locals rather than temporaries inside co_await: g++ 12 mishandles the latter.)
    auto job = startOffThread(
            [queue = m_queue, bytes = std::move(bytes)] { return runJob(queue, bytes); },
            printThreads());
    co_return takeResult(co_await job);
}

QCoro::Task<> PrinterController::printCustomLayout(ReceiptDocument document, QDateTime printedAt)
{
    // The whole receipt is built before anything is sent: a layout failure sends nothing.
    const QByteArray receipt = CustomPrinter(PaperSize::Mm80).bufferDanfe(document, printedAt);
    QCoro::Task<bool> job = sendRaw(receipt);
    const bool printed = co_await std::move(job);
    if (!printed)
        throw PrintRefusedError();
}

QCoro::Task<> PrinterController::printReceipt(QString xmlText, ReceiptDocument document,
                                              QDateTime printedAt)
{
    // The whole receipt is built before anything is sent: a layout failure sends nothing.
    const QByteArray receipt = nfce::receiptBytes(xmlText.toUtf8(), document, printedAt);
    QCoro::Task<bool> job = sendRaw(receipt);
    const bool printed = co_await std::move(job);
    if (!printed)
        throw PrintRefusedError();
}

QCoro::Task<> PrinterController::printCustomLayout(ReceiptDocument document)
{
    const QDateTime now = QDateTime::currentDateTime();
    QCoro::Task<> print = printCustomLayout(std::move(document), now);
    co_await std::move(print);
}

} // namespace balcor
