#pragma once

#include "models/unit.h"
#include "services/journal/fiscal_journal.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

namespace balcor {

struct Settings;

/// State and actions of the fiscal panel: which document this PC emits, its NFC-e series and
/// next number, the installed A1 certificate (and installing another), the state's service
/// status, and the fiscal journal's open operations and contingency queue. Slow work (reading a
/// certificate, waiting for the disk, the state's answer) runs off the user-interface thread.
class FiscalPanelController final : public QObject
{
    Q_OBJECT
public:
    enum class Document { Sat, Nfce };

    /// The certificate as the panel shows it.
    struct CertificateInfo
    {
        /// The subject as the certificate writes it ("CN=…,OU=…"), and the holder's name in it.
        QString subject;
        QString holder;
        QString cnpj;
        QDateTime notAfter;
        /// Said even when it is accepted: it expires within 30 days.
        QString warning;
    };

    /// One contingency note waiting to be transmitted (the journal says which).
    using QueuedNote = FiscalJournal::QueuedNote;

    /// From this many hours on a queued note is shown in red (the state takes it up to 24 h).
    static constexpr int lateAfterHours = FiscalJournal::contingencyWarningHours;
    /// The largest certificate file read (a real A1 is a few kilobytes).
    static constexpr qint64 maxCertificateBytes = 1024 * 1024;

    /// The current instant; tests put a fixed one in place of the computer's clock.
    using Clock = std::function<QDateTime()>;
    explicit FiscalPanelController(QObject *parent = nullptr, Clock clock = {});

    /// The document of this PC, from the settings (SAT unless they say NFC-e).
    static Document documentOf(const Settings &settings);
    static QString documentText(Document document);
    Document document() const;
    int serie() const;
    /// The number the next NFC-e of this PC's series gets; 0 when it cannot be read.
    qint64 nextNumber() const;

    /// The signed-in unit (whose CNPJ the certificate must carry), if any.
    static std::optional<Unit> signedInUnit();

    /// Reads the installed certificate (into certificate / certificateProblem).
    QCoro::Task<> loadCertificate();
    /// "Instalar certificado…": reads the file, checks it for the signed-in unit (not expired,
    /// its key, the CNPJ base) and keeps it in the store once it is on disk. On a refusal
    /// installError says why and what was installed stays. True when installed.
    QCoro::Task<bool> installCertificate(QString path, QByteArray password);

    /// "Consultar status": the state's status service with the installed certificate.
    QCoro::Task<> queryStatus();

    /// The holder's name in a certificate's subject: its CN, without the ":CNPJ" that ICP-Brasil
    /// appends; the subject itself when it has no CN.
    static QString holderName(const QString &subject);
    /// A CNPJ of 14 characters (digits, or digits and letters since 2026) as people read it,
    /// "12.345.678/0001-95", "12.ABC.345/01DE-35"; any other text as it is.
    static QString formattedCnpj(const QString &cnpj);

    /// The SAT device of a PC that emits CF-e: the library file the program loads for the
    /// signed-in unit (and whether it is there), and the last CF-e the journal has from it.
    QString satLibraryText() const;
    QString lastCfeText() const;
    /// "Consultar status" on a SAT PC: the device's ConsultarSAT, on the device's thread.
    QCoro::Task<> querySat();

    /// The journal's open operations (what the indicator counts).
    FiscalJournal::Summary journalSummary() const;
    /// The contingency notes not yet transmitted, oldest first, with their ages now.
    std::vector<QueuedNote> contingencyQueue() const;
    /// "Transmitir agora": walks the journal at once, failed attempts included.
    QCoro::Task<> transmitNow();

    /// What the unit's NFC-e say of IBS/CBS, a line each: the regime, the Simples rates in force
    /// and where each came from, and the day from which the groups are written; `missing`
    /// (shown in red) is what the notes lack from that day on, empty when nothing.
    struct IbsCbsLines
    {
        QString regime, rates, since, missing;
    };
    static IbsCbsLines ibsCbsLines(const Unit &unit, const Settings &settings, const QDate &today);
    IbsCbsLines ibsCbsLines() const;

    /// An age as the panel says it: "5 min", "3 h 20 min".
    static QString ageText(qint64 seconds);

    std::optional<CertificateInfo> certificate;
    /// Why the installed certificate cannot be used (unreadable, or refused for this unit).
    QString certificateProblem;
    bool loadingCertificate = false;
    bool installing = false;
    /// The last install's refusal, one problem a line; empty after a success.
    QString installError;
    bool queryingStatus = false;
    /// The last status answer: "107 – Serviço em operação", or why there is none.
    QString statusText;
    bool statusAvailable = false;
    bool transmitting = false;
    /// What the last "Transmitir agora" achieved, one line; empty before the first.
    QString transmitResult;
    bool transmitSucceeded = false;
    bool queryingSat = false;
    /// The device's last status answer: "08000 – SAT em operação", or why there is none.
    QString satStatusText;
    bool satAvailable = false;

Q_SIGNALS:
    void changed();

private:
    Clock m_clock;
};

} // namespace balcor
