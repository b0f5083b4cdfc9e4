#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QtGlobal>

namespace balcor::test {

/// The private print queue of scripts/test: a cupsd (CUPS_SERVER) whose queue "BALCOR_ELGIN"
/// prints to the capture printer, which saves each job as job-*.bin in BALCOR_CAPTURE_DIR.
class PrintCapture
{
public:
    /// Whether the queue and the capture folder are there.
    static bool available();
    /// Why print tests skip when they are not.
    static const char *skipReason();

    /// The job files saved so far.
    static QSet<QString> jobs();
    /// Waits (up to 30 s) for a job, among those not in `before`, that holds exactly `expected`;
    /// other tests print to the same queue meanwhile, so jobs are told apart by content. On
    /// failure `seen` lists the new jobs that did not match.
    static bool waitForJob(const QSet<QString> &before, const QByteArray &expected,
                           QString *seen = nullptr);
    /// How many jobs, among those not in `before`, hold exactly `expected`, once `count` of
    /// them have arrived or 30 s have passed.
    static int waitForJobs(const QSet<QString> &before, const QByteArray &expected, int count);
    /// Waits (up to 30 s) for a job, among those not in `before`, whose bytes contain `part`.
    static bool waitForJobContaining(const QSet<QString> &before, const QByteArray &part);

    /// The error code the print job reports for a queue that does not exist: the scheduler's
    /// 1030 "the printer or class does not exist", or the spooler's 1801
    /// ERROR_INVALID_PRINTER_NAME on Windows.
    static constexpr int noSuchQueueError()
    {
#ifdef Q_OS_WIN
        return 1801;
#else
        return 1030;
#endif
    }
};

} // namespace balcor::test

#define BALCOR_REQUIRE_PRINT_QUEUE()                                                               \
    do {                                                                                           \
        if (!::balcor::test::PrintCapture::available())                                            \
            QSKIP(::balcor::test::PrintCapture::skipReason());                                     \
    } while (false)
