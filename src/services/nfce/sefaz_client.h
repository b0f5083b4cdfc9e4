#pragma once

#include "services/nfce/a1_certificate.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>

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
};

/// How a request travelled, before its content is looked at.
enum class SefazTransport {
    Answered, ///< an HTTP answer came back
    NotConnected, ///< no connection, or connecting took longer than the connect deadline
    TlsFailed, ///< the handshake failed (server not trusted, client certificate refused)
    Lost, ///< connected and sent, then the connection dropped or the deadline passed
};

/// One answer of the state, read strictly.
struct SefazAnswer
{
    int cStat = 0;
    QString xMotivo;
    QString chNFe;
    QString nProt;
    QString dhRecbto;
    /// The protNFe element exactly as the state sent it (for nfeProc and the archive).
    QByteArray protNFe;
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
    /// Whether the outcome came from a query by key after a duplicate or a lost answer.
    bool queried = false;
    /// What went wrong on the way, for the log (never secrets).
    QString detail;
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

    /// The one place where an answer becomes an outcome; also says whether the key must be
    /// queried (duplicate, same number with another key, lost answer).
    static SefazOutcome decide(SefazTransport transport, int cStat, bool *queryByKey);
    /// nfeProc of a signed note and its protNFe.
    static QByteArray nfeProc(const QByteArray &signedNfe, const QByteArray &protNFe);

private:
    struct Exchange;
    QCoro::Task<Exchange> post(QString service, QByteArray method, QByteArray message);

    A1Certificate m_certificate;
    SefazEndpoint m_endpoint;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

} // namespace balcor::nfce
