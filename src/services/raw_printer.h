#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <stdexcept>

namespace balcor {

/// A print job that the spooler would not open, start or take in full. The print flow shows
/// "Exception: " followed by message(); detail() is the system's wording of the error code, for
/// the diagnostic line.
class PrintJobError : public std::runtime_error
{
public:
    PrintJobError(const std::string &message, const QString &detail)
        : std::runtime_error(message)
        , m_detail(detail)
    { }

    QString message() const { return QString::fromUtf8(what()); }
    const QString &detail() const { return m_detail; }

private:
    QString m_detail;
};

/// Sends ready-made printer bytes to a named queue as one raw job (Windows spooler or CUPS).
class RawPrinter final
{
public:
    /// The receipt printer's queue; the print flow always prints there.
    static QString defaultQueue() { return QStringLiteral("BALCOR_ELGIN"); }

    explicit RawPrinter(QString printerName = defaultQueue());

    const QString &printerName() const { return m_printerName; }

    /// Sends the blocks in order as the content of one job named after the queue. True when the
    /// spooler has taken the job; false when the list is empty (nothing is opened then) or the
    /// spooler refused the page or a write. Throws PrintJobError when the queue does not exist
    /// ("OpenPrint error, status: 0, error: <code>"), the job cannot be started or a write is
    /// short. Blocks the calling thread for as long as the spooler takes: the print flow calls it
    /// from a worker thread.
    bool printLines(const QList<QByteArray> &blocks) const;

private:
    QString m_printerName;
};

} // namespace balcor
