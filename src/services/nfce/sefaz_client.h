#pragma once

#include "services/nfce/a1_certificate.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace balcor {
struct Settings;
}

namespace balcor::nfce {

/// What the counter does with an answer of the state.
enum class SefazOutcome {
    Authorised, ///< the note (or event) holds: keep the nfeProc
    Refused, ///< the state said no: show cStat and xMotivo to the clerk
    Unavailable, ///< no usable answer (108/109, network, TLS): the cue for contingency
    BackOff, ///< 656: too many repeated calls, wait before the next one
    /// The server's certificate does not verify (not the state, or the trust is wrong): nothing
    /// was sent, and no contingency helps; someone must look at sefaz-url and sefaz-ca.
    ServerNotTrusted,
};

/// Which service answered: the codes that end an operation are each service's own.
enum class SefazService {
    Status, ///< 107 is "in operation" and ends nothing
    Authorisation,
    Query,
    Event,
};

/// How a request travelled, before its content is looked at.
enum class SefazTransport {
    Answered, ///< an HTTP answer came back
    NotConnected, ///< no connection, or connecting took longer than the connect deadline
    TlsFailed, ///< the handshake failed otherwise (the client certificate refused, say)
    ServerNotTrusted, ///< the server's certificate chain or name does not verify
    Lost, ///< connected and sent, then the connection dropped or the deadline passed
};

/// One answer of the state, read strictly.
struct SefazAnswer
{
    int cStat = 0;
    QString xMotivo;
    QString chNFe;
    QString nProt;
    /// The protNFe's own cStat (0 without one): in a query's answer it may say something else
    /// than the answer's own status, and what the protocol says of the note is what holds.
    int protocolStatus = 0;
    QString protocolReason; ///< the protNFe's own xMotivo
    /// The protocol's digVal: the DigestValue of the note the state authorised.
    QString digVal;
    QString dhRecbto;
    /// The state's messages to the emitter (xMsg), as an authorisation with alert (120) has.
    QStringList messages;
    /// The protNFe element exactly as the state sent it (for nfeProc and the archive).
    QByteArray protNFe;
    /// The retEvento element of an event's answer, exactly as sent.
    QByteArray retEvento;
    /// A query by key: the events the state holds for the note (procEventoNFe, as sent).
    QList<QByteArray> procEventoNFe;
};

struct SefazResult
{
    SefazOutcome outcome = SefazOutcome::Unavailable;
    SefazTransport transport = SefazTransport::Answered;
    /// The protocol's answer when there is one (the note's protNFe for an authorisation), else
    /// the message's own status.
    SefazAnswer answer;
    /// For an authorised note: the signed NFe and its protNFe in nfeProc. Empty when the state
    /// holds another key for the same number (539 adopted: answer.chNFe names it).
    QByteArray nfeProc;
    /// For an event the state registered: what the archive keeps, the signed event with the
    /// state's answer (procEventoNFe).
    QByteArray archive;
    /// The signed evento as it was sent (also when it was refused).
    QByteArray signedRequest;
    /// Whether the outcome came from a query by key after a duplicate or a lost answer.
    bool queried = false;
    /// This PC's clock minus the state's (dhRecbto) when the answer was read, in seconds.
    std::optional<qint64> clockSkewSeconds;
    /// What went wrong on the way, for the log (never secrets).
    QString detail;
};

/// A request the client will not send (a justification too short, a key that does not check):
/// raised before anything leaves, so nothing is lost and the state never sees it.
class SefazRequestError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Where and how to reach the state.
struct SefazEndpoint
{
    QUrl baseUrl; ///< up to "/ws"; services are "<baseUrl>/<Service>.asmx"
    int tpAmb = 2;
    /// Trusted besides the system's store and the ICP-Brasil root (the stand-in's own CA).
    QList<QSslCertificate> extraTrust;
    int connectTimeoutMs = 10000;
    int deadlineMs = 30000;

    /// SP's address for the environment.
    static QUrl defaultUrl(int tpAmb);
    /// From the settings sefaz-url, sefaz-ca, sefaz-conexao-ms, sefaz-prazo-ms. Raises
    /// std::runtime_error when the trust file cannot be read.
    static SefazEndpoint fromSettings(const Settings &settings, int tpAmb);
};

/// The state's NFC-e web services over SOAP 1.2 and mutual TLS with the shop's A1.
class SefazClient final
{
public:
    SefazClient(A1Certificate certificate, SefazEndpoint endpoint);
    ~SefazClient();

    /// NFeStatusServico4: Authorised means "in operation" (107).
    QCoro::Task<SefazResult> status();
    /// NFeAutorizacao4, one signed note synchronously; on a duplicate or a lost answer the key is
    /// queried and what the state holds is adopted.
    QCoro::Task<SefazResult> authorise(QByteArray signedNfe);
    /// NFeConsultaProtocolo4; with the signed note, an authorised answer carries its nfeProc.
    QCoro::Task<SefazResult> consult(QString key, QByteArray signedNfe = {});

    /// NFeRecepcaoEvento4, cancellation (110111) of an authorised note: `key`, its authorisation
    /// protocol and a justification of 15 to 255 characters; the author is the emitter of the
    /// key. Registered (135/136) means cancelled: `archive` holds the procEventoNFe. A duplicate
    /// (573) or a lost answer is settled by querying the key and adopting the state's own record
    /// of this very event. `when` (default: now) is dhEvento. Raises SefazRequestError.
    QCoro::Task<SefazResult> cancel(QString key, QString nProt, QString xJust, QDateTime when = {});
    /// Cancellation by substitution (110112): the note `key` (issued normally) is replaced by the
    /// contingency note `substituteKey` the counter issued for the same sale.
    QCoro::Task<SefazResult> cancelBySubstitution(QString key, QString nProt, QString xJust,
                                                  QString substituteKey, QDateTime when = {});

    /// The unsigned evento of a cancellation (tpEvento 110111, or 110112 when `substituteKey`
    /// is given), as the schema wants it; Id = "ID" + tpEvento + key + nSeqEvento (2 digits).
    /// Raises SefazRequestError.
    static QByteArray cancellationEvent(int tpAmb, const QString &key, const QString &nProt,
                                        const QString &xJust, const QDateTime &when,
                                        const QString &substituteKey = {});

    /// The one place where an answer becomes an outcome; also says whether the key must be
    /// queried (duplicate, same number with another key, duplicate event, lost answer).
    static SefazOutcome decide(SefazService service, SefazTransport transport, int cStat,
                               bool *queryByKey);

    /// Past this difference between this PC's clock and the state's the clerk is warned: the
    /// state refuses an online note more than 5 minutes old (704) or ahead (703).
    static constexpr qint64 ClockSkewWarningSeconds = 120;
    /// The clock difference the last answer of the state showed, in this process.
    static std::optional<qint64> lastClockSkewSeconds();
    /// A sentence for the clerk when the last difference is past the warning, else empty.
    static QString clockWarning();
    /// A protocol's status that authorises the note: 100, 120 (with alert), 150 (late).
    static bool authorises(int cStat);
    /// A protocol's status that denies the note: its number is used, it is never authorised.
    static bool denies(int cStat);
    /// A protocol number of the state: 15 digits, or 17 as SP's NFC-e authorisations carry.
    static bool isProtocol(const QString &nProt);
    /// The protocol a kept document of the state carries (protNFe, nfeProc, retEvento); empty
    /// when it has none that is one.
    static QString protocolOf(const QByteArray &document);
    /// The alert messages (xMsg) of the protNFe in `document` (a protNFe or an nfeProc).
    static QStringList alertsOf(const QByteArray &document);
    /// nfeProc of a signed note and its protNFe.
    static QByteArray nfeProc(const QByteArray &signedNfe, const QByteArray &protNFe);

    // The pieces of one exchange, public so that the benchmark can time the client's own share
    // of a round trip apart from the network and the state.
    /// The TLS settings of every request: the A1 as client certificate, the trusted roots.
    QSslConfiguration tlsConfiguration() const;
    /// The SOAP 1.2 body carrying `message` to `service`.
    static QByteArray soapRequest(const QString &service, const QByteArray &message);
    /// enviNFe of one signed note, synchronous.
    static QByteArray authorisationMessage(const QByteArray &signedNfe);
    /// Reads the state's message `messageName` from a SOAP answer, strictly; false when the
    /// answer is not one.
    static bool readAnswer(const QByteArray &body, const char *messageName, SefazAnswer *answer);

    /// One request's trip as the reading code sees it.
    struct Exchange
    {
        SefazTransport transport = SefazTransport::Answered;
        int httpStatus = 0;
        QByteArray body;
        QString detail;
    };
    // What each service's answer means, apart from the network: whatever bytes come back, these
    // decide the outcome (the fuzz targets feed them anything).
    /// A status answer (107: in operation).
    static SefazResult statusResult(const Exchange &exchange);
    /// A query by `key`; with the signed note, an authorised answer carries its nfeProc.
    /// Authorised only when the answer's code and its protocol's own both authorise; a protocol
    /// that denies the note (or says anything else) comes back Refused under its own code.
    static SefazResult queryResult(const Exchange &exchange, const QString &key,
                                   const QByteArray &signedNfe);
    /// An authorisation of `signedNfe`. `queryKey` receives the key to query next (the note's,
    /// or the one the state holds for its number), or stays empty when none is.
    static SefazResult authorisationResult(const Exchange &exchange, const QByteArray &signedNfe,
                                           QString *queryKey);
    /// The answer to the signed event `signedEvent` for the note `key`.
    static SefazResult eventResult(const Exchange &exchange, const QString &key,
                                   const QByteArray &signedEvent, bool *queryByKey);
    /// After a duplicate or lost event: adopts into `result` the state's own record of this
    /// kind of event (`tpEvento`) for `key` from a query's answer; false when it holds none.
    static bool adoptEvent(SefazResult *result, const SefazAnswer &queried,
                           const QByteArray &tpEvento, const QString &key);

private:
    QCoro::Task<Exchange> post(QString service, QByteArray method, QByteArray message);
    QCoro::Task<SefazResult> sendEvent(QString key, QByteArray tpEvento, QByteArray unsignedEvent);

    A1Certificate m_certificate;
    SefazEndpoint m_endpoint;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QSslConfiguration m_tls;
};

} // namespace balcor::nfce
