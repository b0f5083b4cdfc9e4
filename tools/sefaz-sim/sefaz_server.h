#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include "qr_code_check.h"

#include <memory>

class QTcpServer;

namespace pugi {
class xml_node;
}

namespace balcor::sim {
class HttpConnection;
struct HttpRequest;
} // namespace balcor::sim

namespace balcor::sefazsim {

/// How one service misbehaves.
enum class Fault {
    None,
    Status108, ///< "Serviço Paralisado Momentaneamente"
    Status109, ///< "Serviço Paralisado sem Previsão"
    Slow, ///< a correct answer after slowMs
    Silent, ///< the request is read and never answered
    Drop, ///< the connection is closed on the request
    Late, ///< the work is done (a note is authorised) but the answer leaves after lateMs
    Huge, ///< the work is done, and the answer carries 2 MiB of padding
    Alert, ///< an authorisation answers 120 "autorizado com alerta" with an xMsg
};

/// Parses "108", "109", "lento", "sem-resposta", "queda", "atraso", "grande", "alerta",
/// "nenhuma".
Fault parseFault(const QString &text, bool *ok);

/// The state's NFC-e web services on loopback HTTPS, requiring a client certificate issued by its
/// CA, checking what the state checks and keeping authorised notes in a folder.
class SefazServer final : public QObject
{
    Q_OBJECT
public:
    explicit SefazServer(QObject *parent = nullptr);
    ~SefazServer() override;

    /// Reads ca.pem, servidor.pem and servidor.key of dir.
    bool loadCertificates(const QString &dir);
    /// The state folder: authorised notes (autorizadas/) and every request (pedidos/).
    bool setStateDir(const QString &dir);
    /// The folder of the NF-e schema package (enviNFe_v4.00.xsd, ...).
    void setSchemaDir(const QString &dir) { m_schemaDir = dir; }
    void setEnvironment(int tpAmb) { m_tpAmb = tpAmb; }
    /// Whether an item without its IBS/CBS group is refused (1115), as SP's homologation does.
    void setRequireIbsCbs(bool required) { m_requireIbsCbs = required; }
    /// A CSC registered for a CNPJ (identifier without leading zeros, as the QR code has it).
    void addCsc(const QString &cnpj, const QString &id, const QString &token)
    {
        m_cscs[cnpj].insert(id, token);
    }
    /// The addresses QR codes and urlChave must carry; SP's for the environment when empty.
    void setConsultUrls(const QString &qrCodeUrl, const QString &consultUrl)
    {
        m_qrCodeUrl = qrCodeUrl;
        m_consultUrl = consultUrl;
    }
    void setFault(const QString &service, Fault fault) { m_faults[service] = fault; }
    /// The fault of a service now: the command line's, then the lines of STATE/falhas (re-read
    /// on every request, so a test or a person switches faults while the stand-in runs).
    Fault faultOf(const QString &service);
    void setDelays(int slowMs, int lateMs)
    {
        m_slowMs = slowMs;
        m_lateMs = lateMs;
    }
    bool listen(quint16 port);
    void close();
    quint16 port() const;
    QString errorString() const { return m_error; }

private:
    struct Answer
    {
        int httpStatus = 200;
        QByteArray body;
    };
    void acceptConnections();
    void handle(balcor::sim::HttpConnection *connection, const balcor::sim::HttpRequest &request);
    void record(const QString &service, const balcor::sim::HttpRequest &request);
    Answer serve(const QString &service, const QByteArray &body, const QString &clientCnpj,
                 Fault fault);
    QByteArray authorise(const QByteArray &rawMessage, const QString &clientCnpj, bool alert);
    QByteArray consult(const QByteArray &rawMessage);
    QByteArray status();
    QByteArray rejection(const QString &service, int cStat, const QString &motivo) const;
    QString schemaErrors(const QByteArray &xml, const QString &schemaFile);
    QString nextProtocol();

    // Events (sefaz_events.cpp).
    bool loadEvents();
    QByteArray receiveEvents(const QByteArray &rawMessage, const QString &clientCnpj);
    QByteArray receiveEvent(pugi::xml_node evento, const QString &clientCnpj);
    bool isCancelled(const QString &key) const;
    /// The procEventoNFe the stand-in holds for a note, one after the other.
    QByteArray eventsOf(const QString &key) const;
    QString nextRegistration();

    struct Authorised
    {
        QByteArray protNFe;
    };
    std::unique_ptr<QTcpServer> m_listener;
    QSslCertificate m_ca;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QString m_stateDir;
    QString m_schemaDir;
    int m_tpAmb = 2;
    bool m_requireIbsCbs = false;
    int m_slowMs = 2000;
    int m_lateMs = 60000;
    int m_requests = 0;
    QHash<QString, Fault> m_faults;
    CscRegistry m_cscs;
    QString m_qrCodeUrl;
    QString m_consultUrl;
    QMap<QString, Authorised> m_notes; // by access key
    QMap<QString, QByteArray> m_events; // procEventoNFe by "<key>-<tpEvento>-<nSeqEvento>"
    QString m_error;
};

} // namespace balcor::sefazsim
