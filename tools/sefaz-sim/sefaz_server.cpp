#include "sefaz_server.h"

#include "http_connection.h"
#include "http_message.h"
#include "ibscbs_checks.h"
#include "services/nfce/access_key.h"
#include "services/nfce/xml_signer.h"
#include "sim_clock.h"
#include "sim_xml.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QVariant>

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>

namespace balcor::sefazsim {

using sim::HttpConnection;
using sim::HttpRequest;
using sim::HttpResponse;

namespace {

const QByteArray NfeNamespace = QByteArrayLiteral("http://www.portalfiscal.inf.br/nfe");
const QByteArray WsdlBase = QByteArrayLiteral("http://www.portalfiscal.inf.br/nfe/wsdl/");
const QByteArray VerAplic = QByteArrayLiteral("SP_NFCE_SIM_1.0");
const char *const CertificateErrors = "balcorClientCertificateErrors";

// Requires a client certificate of the stand-in's CA, as the state's hosts do: a client without
// one never gets past the handshake.
class Listener final : public QTcpServer
{
public:
    QSslConfiguration configuration;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(configuration);
        // The state answers a client certificate it does not accept with a rejection code
        // (280-285), so the handshake lets any certificate through and keeps what was wrong
        // with it; a client without one is refused here.
        QObject::connect(socket, &QSslSocket::sslErrors, socket,
                         [socket](const QList<QSslError> &errors) {
                             QVariantList kept;
                             for (const QSslError &error : errors) {
                                 if (error.error() == QSslError::NoPeerCertificate) {
                                     socket->abort();
                                     return;
                                 }
                                 kept << int(error.error());
                             }
                             socket->setProperty(CertificateErrors, kept);
                             socket->ignoreSslErrors();
                         });
        addPendingConnection(socket);
        socket->startServerEncryption();
    }
};

QString localName(const char *name)
{
    const QString text = QString::fromUtf8(name);
    const qsizetype colon = text.indexOf(u':');
    return colon < 0 ? text : text.mid(colon + 1);
}

pugi::xml_node childByLocalName(pugi::xml_node node, const char *name)
{
    for (pugi::xml_node child : node.children())
        if (child.type() == pugi::node_element && localName(child.name()) == QLatin1String(name))
            return child;
    return {};
}

QByteArray now()
{
    return simTimestamp();
}

QByteArray envelope(const QString &service, const QByteArray &message)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body><nfeResultMsg "
           "xmlns=\""
            + WsdlBase + service.toUtf8() + "\">" + message
            + "</nfeResultMsg></soap:Body></soap:Envelope>";
}

QByteArray retEnviNFe(int tpAmb, int cStat, const QString &motivo, const QByteArray &protNFe = {})
{
    return "<retEnviNFe versao=\"4.00\" xmlns=\"" + NfeNamespace + "\"><tpAmb>"
            + QByteArray::number(tpAmb) + "</tpAmb><verAplic>" + VerAplic + "</verAplic><cStat>"
            + QByteArray::number(cStat) + "</cStat><xMotivo>" + escaped(motivo)
            + "</xMotivo><cUF>35</cUF><dhRecbto>" + now() + "</dhRecbto>" + protNFe
            + "</retEnviNFe>";
}

QByteArray protNFe(int tpAmb, const QString &key, const QByteArray &nProt, const QByteArray &digVal,
                   int cStat, const QString &motivo, const QString &alert = {})
{
    QByteArray out = "<protNFe versao=\"4.00\"><infProt><tpAmb>" + QByteArray::number(tpAmb)
            + "</tpAmb><verAplic>" + VerAplic + "</verAplic><chNFe>" + key.toUtf8()
            + "</chNFe><dhRecbto>" + now() + "</dhRecbto>";
    if (!nProt.isEmpty())
        out += "<nProt>" + nProt + "</nProt>";
    if (!digVal.isEmpty())
        out += "<digVal>" + digVal + "</digVal>";
    out += "<cStat>" + QByteArray::number(cStat) + "</cStat><xMotivo>" + escaped(motivo)
            + "</xMotivo>";
    // The schema's infProt has room for one message pair after xMotivo (cMsg 1-4 digits).
    if (!alert.isEmpty())
        out += "<cMsg>1</cMsg><xMsg>" + escaped(alert) + "</xMsg>";
    return out + "</infProt></protNFe>";
}

qint64 cents(const QString &value)
{
    return qint64(std::llround(value.toDouble() * 100));
}

// The CNPJ of an ICP-Brasil certificate: the otherName 2.16.76.1.3.3 of subjectAltName.
QString cnpjOf(const QSslCertificate &certificate)
{
    const QByteArray der = certificate.toDer();
    const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
    X509 *x509 = d2i_X509(nullptr, &bytes, long(der.size()));
    if (!x509)
        return {};
    ASN1_OBJECT *cnpjOid = OBJ_txt2obj("2.16.76.1.3.3", 1);
    QString found;
    auto *names = static_cast<GENERAL_NAMES *>(
            X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && found.isEmpty(); ++i) {
        ASN1_OBJECT *oid = nullptr;
        ASN1_TYPE *value = nullptr;
        if (GENERAL_NAME_get0_otherName(sk_GENERAL_NAME_value(names, i), &oid, &value) != 1
            || OBJ_cmp(oid, cnpjOid) != 0 || !value || value->type != V_ASN1_OCTET_STRING)
            continue;
        const ASN1_STRING *text = value->value.octet_string;
        found = QString::fromLatin1(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)),
                                    ASN1_STRING_length(text));
    }
    GENERAL_NAMES_free(names);
    ASN1_OBJECT_free(cnpjOid);
    X509_free(x509);
    return found.size() == 14 ? found : QString();
}

// What the state answers a client certificate that passed the handshake with these problems.
Rejection clientCertificateRejection(const QVariantList &errors, const QString &cnpj)
{
    QSet<int> found;
    for (const QVariant &error : errors)
        found.insert(error.toInt());
    const auto any = [&](std::initializer_list<QSslError::SslError> kinds) {
        return std::any_of(kinds.begin(), kinds.end(),
                           [&](QSslError::SslError kind) { return found.contains(int(kind)); });
    };
    // Not issued under the state's root: nothing else about it can be trusted.
    if (any({QSslError::UnableToGetIssuerCertificate, QSslError::UnableToGetLocalIssuerCertificate,
             QSslError::SelfSignedCertificate, QSslError::SelfSignedCertificateInChain,
             QSslError::UnableToVerifyFirstCertificate, QSslError::CertificateUntrusted}))
        return {285, QStringLiteral("Rejeicao: Certificado Transmissor difere ICP-Brasil")};
    if (any({QSslError::CertificateSignatureFailed, QSslError::InvalidCaCertificate,
             QSslError::PathLengthExceeded, QSslError::UnableToDecryptCertificateSignature,
             QSslError::UnableToDecodeIssuerPublicKey, QSslError::CertificateRejected}))
        return {283,
                QStringLiteral("Rejeicao: Certificado Transmissor - erro Cadeia de "
                               "Certificacao")};
    if (any({QSslError::CertificateExpired, QSslError::CertificateNotYetValid}))
        return {281, QStringLiteral("Rejeicao: Certificado Transmissor Data Validade")};
    if (any({QSslError::CertificateRevoked}))
        return {284, QStringLiteral("Rejeicao: Certificado Transmissor revogado")};
    if (!found.isEmpty())
        return {280, QStringLiteral("Rejeicao: Certificado Transmissor invalido")};
    if (cnpj.isEmpty())
        return {282, QStringLiteral("Rejeicao: Certificado Transmissor sem CNPJ")};
    return {};
}

} // namespace

Fault parseFault(const QString &text, bool *ok)
{
    static const QHash<QString, Fault> names {{QStringLiteral("108"), Fault::Status108},
                                              {QStringLiteral("109"), Fault::Status109},
                                              {QStringLiteral("lento"), Fault::Slow},
                                              {QStringLiteral("sem-resposta"), Fault::Silent},
                                              {QStringLiteral("queda"), Fault::Drop},
                                              {QStringLiteral("atraso"), Fault::Late},
                                              {QStringLiteral("grande"), Fault::Huge},
                                              {QStringLiteral("alerta"), Fault::Alert},
                                              {QStringLiteral("nenhuma"), Fault::None}};
    *ok = names.contains(text);
    return names.value(text, Fault::None);
}

SefazServer::SefazServer(QObject *parent)
    : QObject(parent)
{ }

SefazServer::~SefazServer()
{
    close();
}

bool SefazServer::loadCertificates(const QString &dirPath)
{
    const QDir dir(dirPath);
    const auto cas = QSslCertificate::fromPath(dir.filePath(QStringLiteral("ca.pem")));
    const auto certs = QSslCertificate::fromPath(dir.filePath(QStringLiteral("servidor.pem")));
    QFile keyFile(dir.filePath(QStringLiteral("servidor.key")));
    if (cas.isEmpty() || certs.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("ca.pem, servidor.pem and servidor.key are needed in ") + dirPath;
        return false;
    }
    m_ca = cas.first();
    m_certificate = certs.first();
    m_key = QSslKey(keyFile.readAll(), QSsl::Rsa, QSsl::Pem);
    if (m_key.isNull()) {
        m_error = QStringLiteral("servidor.key is not an RSA key in PEM");
        return false;
    }
    return true;
}

bool SefazServer::setStateDir(const QString &dirPath)
{
    QDir dir(dirPath);
    if (!dir.mkpath(QStringLiteral("pedidos")) || !dir.mkpath(QStringLiteral("autorizadas"))) {
        m_error = QStringLiteral("cannot create the state folder ") + dirPath;
        return false;
    }
    m_stateDir = dir.absolutePath();
    m_requests = int(QDir(dir.filePath(QStringLiteral("pedidos"))).entryList(QDir::Files).size());
    const QDir notes(dir.filePath(QStringLiteral("autorizadas")));
    for (const QString &name : notes.entryList({QStringLiteral("*.xml")}, QDir::Files)) {
        QFile file(notes.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            m_notes.insert(name.chopped(4), {file.readAll()});
    }
    return loadEvents();
}

bool SefazServer::listen(quint16 port)
{
    auto listener = std::make_unique<Listener>();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(m_certificate);
    configuration.setPrivateKey(m_key);
    configuration.setCaCertificates({m_ca});
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    listener->configuration = configuration;
    if (!listener->listen(QHostAddress::LocalHost, port)) {
        m_error = listener->errorString();
        return false;
    }
    connect(listener.get(), &QTcpServer::newConnection, this, &SefazServer::acceptConnections);
    m_listener = std::move(listener);
    return true;
}

void SefazServer::close()
{
    if (m_listener)
        m_listener->close();
    m_listener.reset();
}

quint16 SefazServer::port() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

void SefazServer::acceptConnections()
{
    while (m_listener && m_listener->hasPendingConnections()) {
        QTcpSocket *socket = m_listener->nextPendingConnection();
        auto *connection = new HttpConnection(socket, 0, this);
        connect(connection, &HttpConnection::requestReady, this, &SefazServer::handle);
    }
}

Fault SefazServer::faultOf(const QString &service)
{
    Fault fault = m_faults.value(service, Fault::None);
    QFile file(QDir(m_stateDir).filePath(QStringLiteral("falhas")));
    if (!file.open(QIODevice::ReadOnly))
        return fault;
    // Same syntax as --falha, one per line; a later line wins, "nenhuma" switches a fault off.
    for (const QByteArray &rawLine : file.read(64 * 1024).split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.section(u':', 0, 0) != service)
            continue;
        bool ok = false;
        const Fault mode = parseFault(line.section(u':', 1), &ok);
        if (ok)
            fault = mode;
        else
            qWarning("falhas: invalid line ignored: %s", qPrintable(line));
    }
    return fault;
}

void SefazServer::record(const QString &service, const HttpRequest &request)
{
    // Each request as it came, head and body, so a test can see exactly what a client sent.
    QByteArray bytes = request.method + ' ' + request.target + ' ' + request.version + "\r\n";
    for (const auto &[name, value] : request.headers)
        bytes += name + ": " + value + "\r\n";
    bytes += "\r\n" + request.body;
    const QString name = QStringLiteral("%1-%2.txt")
                                 .arg(++m_requests, 6, 10, QLatin1Char('0'))
                                 .arg(service.isEmpty() ? QStringLiteral("desconhecido") : service);
    QFile file(QDir(m_stateDir).filePath(QStringLiteral("pedidos/") + name));
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

void SefazServer::handle(HttpConnection *connection, const HttpRequest &request)
{
    static const QRegularExpression pathPattern(QStringLiteral("^/ws/([A-Za-z0-9]+)\\.asmx$"));
    const QRegularExpressionMatch match = pathPattern.match(QString::fromLatin1(request.target));
    const QString service = match.hasMatch() ? match.captured(1) : QString();
    record(service, request);

    QString clientCnpj;
    Rejection certificateRejection;
    if (auto *socket = connection->findChild<QSslSocket *>()) {
        clientCnpj = cnpjOf(socket->peerCertificate());
        certificateRejection = clientCertificateRejection(
                socket->property(CertificateErrors).toList(), clientCnpj);
    }

    const Fault fault = faultOf(service);
    if (fault == Fault::Drop) {
        connection->abort();
        return;
    }
    if (fault == Fault::Silent)
        return;
    const QByteArray contentType = QByteArrayLiteral("application/soap+xml; charset=utf-8");
    if (request.method != "POST" || service.isEmpty()) {
        connection->answer({404, "text/plain; charset=utf-8", "no such service\n"});
        return;
    }
    // Ajuste SINIEF 38/26 (from 01/11/2026) takes the voiding of NFC-e numbers away from SP, and
    // NT 2023.002 v1.02 switched its NFeInutilizacao4 off on 11/11/2026: the address is gone,
    // whatever the request (it is kept in pedidos/ all the same, as every request is).
    if (service == QLatin1String("NFeInutilizacao4")) {
        connection->answer({404, "text/plain; charset=utf-8", "servico desativado\n"});
        return;
    }
    const QByteArray action = sim::headerValue(request.headers, "Content-Type");
    const QByteArray expectedAction = WsdlBase + service.toUtf8();
    if (!action.contains("application/soap+xml") || !action.contains(expectedAction)) {
        connection->answer({415, "text/plain; charset=utf-8",
                            "not a SOAP 1.2 request of " + service.toUtf8() + "\n"});
        return;
    }
    if (certificateRejection) {
        connection->answer({200, contentType,
                            envelope(service,
                                     rejection(service, certificateRejection.cStat,
                                               certificateRejection.motivo))});
        return;
    }
    if (fault == Fault::Status108 || fault == Fault::Status109) {
        const int cStat = fault == Fault::Status108 ? 108 : 109;
        const QString motivo = cStat == 108
                ? QStringLiteral("Servico Paralisado Momentaneamente (curto prazo)")
                : QStringLiteral("Servico Paralisado sem Previsao");
        connection->answer(
                {200, contentType, envelope(service, rejection(service, cStat, motivo))});
        return;
    }
    Answer answer = serve(service, request.body, clientCnpj, fault);
    if (fault == Fault::Huge)
        answer.body += QByteArray(2 * 1024 * 1024, ' ');
    sim::Delivery delivery;
    if (fault == Fault::Slow)
        delivery.delayMs = m_slowMs;
    else if (fault == Fault::Late)
        delivery.delayMs = m_lateMs;
    connection->answer({answer.httpStatus, contentType, answer.body}, delivery);
}

SefazServer::Answer SefazServer::serve(const QString &service, const QByteArray &body,
                                       const QString &clientCnpj, Fault fault)
{
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(body.constData(), size_t(body.size()));
    pugi::xml_node envelopeNode = doc.document_element();
    pugi::xml_node message;
    if (parsed && localName(envelopeNode.name()) == QLatin1String("Envelope")) {
        pugi::xml_node data
                = childByLocalName(childByLocalName(envelopeNode, "Body"), "nfeDadosMsg");
        if (QByteArray(data.attribute("xmlns").value()) == WsdlBase + service.toUtf8())
            message = data.first_child();
    }
    if (!message || message.type() != pugi::node_element) {
        const QByteArray fault
                = "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
                  "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body><soap:Fault>"
                  "<soap:Code><soap:Value>soap:Sender</soap:Value></soap:Code><soap:Reason>"
                  "<soap:Text xml:lang=\"pt-BR\">Mensagem SOAP invalida</soap:Text></soap:Reason>"
                  "</soap:Fault></soap:Body></soap:Envelope>";
        return {500, fault};
    }
    // The message as sent, for the checks that look at bytes (edit characters between tags).
    const QByteArray name = message.name();
    const QByteArray open = QByteArray("<") + name;
    const QByteArray close = QByteArray("</") + name + '>';
    const qsizetype from = body.indexOf(open);
    const qsizetype to = body.lastIndexOf(close);
    const QByteArray raw = from >= 0 && to > from ? body.mid(from, to + name.size() + 3 - from)
                                                  : serialised(message);
    if (service == QLatin1String("NFeAutorizacao4"))
        return {200, envelope(service, authorise(raw, clientCnpj, fault == Fault::Alert))};
    if (service == QLatin1String("NFeConsultaProtocolo4"))
        return {200, envelope(service, consult(raw))};
    if (service == QLatin1String("NFeStatusServico4"))
        return {200, envelope(service, status())};
    if (service == QLatin1String("NFeRecepcaoEvento4"))
        return {200, envelope(service, receiveEvents(raw, clientCnpj))};
    return {404, "<!-- servico nao disponivel no simulador -->"};
}

QByteArray SefazServer::rejection(const QString &service, int cStat, const QString &motivo) const
{
    // The service's own answer with the status alone, as the state sends for a request it
    // refuses as a whole (service paused, client certificate).
    const QByteArray head = "<tpAmb>" + QByteArray::number(m_tpAmb) + "</tpAmb><verAplic>"
            + VerAplic + "</verAplic><cStat>" + QByteArray::number(cStat) + "</cStat><xMotivo>"
            + escaped(motivo) + "</xMotivo>";
    if (service == QLatin1String("NFeStatusServico4"))
        return "<retConsStatServ versao=\"4.00\" xmlns=\"" + NfeNamespace + "\">" + head
                + "<cUF>35</cUF><dhRecbto>" + now() + "</dhRecbto></retConsStatServ>";
    if (service == QLatin1String("NFeConsultaProtocolo4"))
        return "<retConsSitNFe versao=\"4.00\" xmlns=\"" + NfeNamespace + "\">" + head
                + "<cUF>35</cUF><dhRecbto>" + now() + "</dhRecbto></retConsSitNFe>";
    if (service == QLatin1String("NFeRecepcaoEvento4"))
        return "<retEnvEvento versao=\"1.00\" xmlns=\"" + NfeNamespace + "\"><idLote>0</idLote>"
                + head.left(head.indexOf("<cStat>")) + "<cOrgao>35</cOrgao>"
                + head.mid(head.indexOf("<cStat>")) + "</retEnvEvento>";
    return retEnviNFe(m_tpAmb, cStat, motivo);
}

QString SefazServer::schemaErrors(const QByteArray &xml, const QString &schemaFile)
{
    // Parsed once and kept for the life of the process. The table itself is never destroyed:
    // a static one would go at exit and take with it the only pointers to the schemas, which
    // the leak checker then reports; freeing them at exit could race a request still served.
    static auto *const schemas = new QHash<QString, xmlSchemaPtr>;
    xmlSchemaPtr &schema = (*schemas)[schemaFile];
    if (!schema) {
        const QByteArray path = QDir(m_schemaDir).filePath(schemaFile).toLocal8Bit();
        xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(path.constData());
        schema = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
        if (!schema)
            return QStringLiteral("schema ") + schemaFile + QStringLiteral(" does not load");
    }
    xmlDocPtr doc = xmlReadMemory(xml.constData(), int(xml.size()), nullptr, "UTF-8",
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc)
        return QStringLiteral("not well-formed");
    xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(schema);
    xmlSchemaSetValidStructuredErrors(
            validator, [](void *, xmlErrorPtr) {}, nullptr);
    const int result = xmlSchemaValidateDoc(validator, doc);
    xmlSchemaFreeValidCtxt(validator);
    xmlFreeDoc(doc);
    return result == 0 ? QString() : QStringLiteral("invalid");
}

QString SefazServer::nextProtocol()
{
    // SP's NFC-e protocols have 17 digits (NT 2025.002 §5.1; TProt is [0-9]{15}|[0-9]{17}):
    // a type digit and the UF, the year, then a sequence that goes on across restarts.
    return QStringLiteral("135%1%2")
            .arg(QDate::currentDate().year() % 100, 2, 10, QLatin1Char('0'))
            .arg(m_notes.size() + 1, 12, 10, QLatin1Char('0'));
}

// The checks of an authorisation, in the state's order. Each one's rule and code are those of
// the MOC 7.0 (Manual de Orientação do Contribuinte, Anexo I: regras de validação da NF-e/NFC-e,
// schema 225, signature 297, key 502, dates 703/704, payments 767, duplicates 204/539, QR code
// 394-464 in qr_code_check.cpp) unless its comment names a later note.
QByteArray SefazServer::authorise(const QByteArray &raw, const QString &clientCnpj, bool alert)
{
    if (hasEditCharacters(raw))
        return retEnviNFe(m_tpAmb, 588, editCharactersMotivo());
    if (!schemaErrors(raw, QStringLiteral("enviNFe_v4.00.xsd")).isEmpty())
        return retEnviNFe(m_tpAmb, 225, QStringLiteral("Rejeicao: Falha no Schema XML da NFe"));
    pugi::xml_document doc;
    doc.load_buffer(raw.constData(), size_t(raw.size()));
    const pugi::xml_node envi = doc.document_element();
    if (value(envi, "indSinc") != QLatin1String("1"))
        return retEnviNFe(m_tpAmb, 452,
                          QStringLiteral("Rejeicao: Solicitada resposta assincrona para NFC-e"));
    const auto notes = envi.children("NFe");
    if (std::distance(notes.begin(), notes.end()) != 1)
        return retEnviNFe(m_tpAmb, 764,
                          QStringLiteral("Rejeicao: Solicitada resposta sincrona para Lote com "
                                         "mais de uma NF-e"));
    const pugi::xml_node nfe = envi.child("NFe");
    const pugi::xml_node inf = nfe.child("infNFe");
    const QString id = QString::fromUtf8(inf.attribute("Id").value());
    const QString key = id.mid(3);
    const auto reject = [&](int cStat, const QString &motivo) -> QByteArray {
        return retEnviNFe(m_tpAmb, 104, QStringLiteral("Lote processado"),
                          protNFe(m_tpAmb, key, {}, {}, cStat, motivo));
    };
    const QString emitCnpj = value(inf, "emit/CNPJ");
    if (clientCnpj.left(8) != emitCnpj.left(8))
        return retEnviNFe(m_tpAmb, 213,
                          QStringLiteral("Rejeicao: CNPJ-Base do Emitente difere do CNPJ-Base do "
                                         "Certificado Digital"));
    QByteArray digVal;
    try {
        digVal = nfce::XmlSigner::verify(serialised(nfe)).digestValue;
    } catch (const std::exception &) {
        return reject(297, QStringLiteral("Rejeicao: Assinatura difere do calculado"));
    }
    if (value(inf, "ide/cUF") != QLatin1String("35"))
        return reject(226,
                      QStringLiteral("Rejeicao: Codigo da UF do Emitente diverge da UF "
                                     "autorizadora"));
    if (value(inf, "ide/tpAmb").toInt() != m_tpAmb)
        return reject(252,
                      QStringLiteral("Rejeicao: Ambiente informado diverge do Ambiente de "
                                     "recebimento"));
    const QDateTime dhEmi = QDateTime::fromString(value(inf, "ide/dhEmi"), Qt::ISODate);
    QString expected;
    try {
        nfce::AccessKeyFields fields;
        fields.cUF = value(inf, "ide/cUF").toInt();
        fields.year = dhEmi.date().year();
        fields.month = dhEmi.date().month();
        fields.cnpj = emitCnpj;
        fields.model = value(inf, "ide/mod").toInt();
        fields.serie = value(inf, "ide/serie").toInt();
        fields.nNF = value(inf, "ide/nNF").toLongLong();
        fields.tpEmis = value(inf, "ide/tpEmis").toInt();
        fields.cNF = value(inf, "ide/cNF").toInt();
        expected = nfce::AccessKey::compose(fields);
    } catch (const std::exception &) { }
    if (!id.startsWith(QLatin1String("NFe")) || expected != key
        || value(inf, "ide/cDV") != key.right(1))
        return reject(502,
                      QStringLiteral("Rejeicao: Erro na Chave de Acesso - Campo Id nao "
                                     "corresponde a concatenacao dos campos correspondentes"));
    const QDateTime received = simNow();
    if (dhEmi > received.addSecs(5 * 60))
        return reject(703,
                      QStringLiteral("Rejeicao: Data-Hora de Emissao posterior ao horario de "
                                     "recebimento"));
    if (value(inf, "ide/tpEmis") == QLatin1String("1") && dhEmi < received.addSecs(-5 * 60))
        return reject(704, QStringLiteral("Rejeicao: NFC-e com Data-Hora de emissao atrasada"));
    // NT 2025.002 v1.53, rule UB12-10 (1115): each item carries its IBS/CBS group. In
    // production it is "implementação futura"; SP's homologation is reported to apply it early,
    // which --exigir-ibscbs models. A MEI (CRT 4) informs no IBS/CBS group at all
    // (NT 2026.005 §2.3), so the rule does not reach its notes.
    if (m_requireIbsCbs && value(inf, "emit/CRT") != QLatin1String("4")) {
        for (pugi::xml_node det : inf.children("det"))
            if (!det.child("imposto").child("IBSCBS"))
                return reject(1115,
                              QStringLiteral("Rejeicao: Grupo de informacoes do IBS/CBS nao "
                                             "informado"));
    }
    qint64 paid = 0;
    for (pugi::xml_node pag : inf.child("pag").children("detPag"))
        paid += cents(value(pag, "vPag"));
    paid -= cents(value(inf, "pag/vTroco"));
    if (paid != cents(value(inf, "total/ICMSTot/vNF")))
        return reject(767,
                      QStringLiteral("Rejeicao: NFC-e com somatorio dos pagamentos diferente do "
                                     "total da Nota Fiscal"));
    const QrCodeCheck qrCheck {m_qrCodeUrl.isEmpty() ? defaultQrCodeUrl(m_tpAmb) : m_qrCodeUrl,
                               m_consultUrl.isEmpty() ? defaultConsultUrl(m_tpAmb) : m_consultUrl,
                               &m_cscs};
    if (const Rejection qr = qrCheck.check(nfe))
        return reject(qr.cStat, qr.motivo);
    if (const Rejection ibsCbs = checkIbsCbs(inf))
        return reject(ibsCbs.cStat, ibsCbs.motivo);
    if (const auto known = m_notes.constFind(key); known != m_notes.constEnd()) {
        pugi::xml_document prot;
        prot.load_buffer(known->protNFe.constData(), size_t(known->protNFe.size()));
        return reject(204,
                      QStringLiteral("Rejeicao: Duplicidade de NF-e [nProt:%1][dhAut:%2]")
                              .arg(value(prot, "protNFe/infProt/nProt"),
                                   value(prot, "protNFe/infProt/dhRecbto")));
    }
    // Same emitter, series and number under another key (the key's positions 7..34).
    for (auto it = m_notes.constBegin(); it != m_notes.constEnd(); ++it) {
        if (it.key().mid(6, 28) == key.mid(6, 28))
            return reject(539,
                          QStringLiteral("Rejeicao: Duplicidade de NF-e com diferenca na Chave "
                                         "de Acesso [chNFe:%1]")
                                  .arg(it.key()));
    }
    // An offline note has 24 hours to reach the state (Ajuste SINIEF 19/16, cláusula 11ª); one
    // transmitted later is still authorised, with 150 "fora de prazo". An alert of the state
    // comes with 120 (NT 2026.002, in production since 05/10/2026).
    const bool late = value(inf, "ide/tpEmis") == QLatin1String("9") && dhEmi.isValid()
            && dhEmi < received.addSecs(-24 * 3600);
    const int cStat = late ? 150 : alert ? 120 : 100;
    const QString motivo = late
            ? QStringLiteral("Autorizado o uso da NF-e, autorizacao fora de prazo")
            : alert ? QStringLiteral("Autorizado o uso da NF-e, com alerta")
                    : QStringLiteral("Autorizado o uso da NF-e");
    const QByteArray prot = protNFe(
            m_tpAmb, key, nextProtocol().toUtf8(), digVal, cStat, motivo,
            alert ? QStringLiteral("Alerta de teste: confira o cadastro do emitente") : QString());
    QFile file(QDir(m_stateDir)
                       .filePath(QStringLiteral("autorizadas/") + key + QStringLiteral(".xml")));
    if (!file.open(QIODevice::WriteOnly) || file.write(prot) != prot.size() || !file.flush())
        return retEnviNFe(m_tpAmb, 999, QStringLiteral("Rejeicao: Erro nao catalogado"));
    m_notes.insert(key, {prot});
    return retEnviNFe(m_tpAmb, 104, QStringLiteral("Lote processado"), prot);
}

QByteArray SefazServer::consult(const QByteArray &raw)
{
    const auto answer = [&](int cStat, const QString &motivo, const QString &key,
                            const QByteArray &prot) -> QByteArray {
        return "<retConsSitNFe versao=\"4.00\" xmlns=\"" + NfeNamespace + "\"><tpAmb>"
                + QByteArray::number(m_tpAmb) + "</tpAmb><verAplic>" + VerAplic
                + "</verAplic><cStat>" + QByteArray::number(cStat) + "</cStat><xMotivo>"
                + escaped(motivo) + "</xMotivo><cUF>35</cUF><dhRecbto>" + now()
                + "</dhRecbto><chNFe>" + key.toUtf8() + "</chNFe>" + prot + "</retConsSitNFe>";
    };
    if (!schemaErrors(raw, QStringLiteral("consSitNFe_v4.00.xsd")).isEmpty())
        return answer(225, QStringLiteral("Rejeicao: Falha no Schema XML"), {}, {});
    pugi::xml_document doc;
    doc.load_buffer(raw.constData(), size_t(raw.size()));
    const QString key = value(doc, "consSitNFe/chNFe");
    if (value(doc, "consSitNFe/tpAmb").toInt() != m_tpAmb)
        return answer(252,
                      QStringLiteral("Rejeicao: Ambiente informado diverge do Ambiente de "
                                     "recebimento"),
                      key, {});
    if (!nfce::AccessKey::isValid(key))
        return answer(236,
                      QStringLiteral("Rejeicao: Chave de Acesso com digito verificador invalido"),
                      key, {});
    const auto known = m_notes.constFind(key);
    if (known == m_notes.constEnd())
        return answer(217, QStringLiteral("Rejeicao: NF-e nao consta na base de dados da SEFAZ"),
                      key, {});
    // The query's protNFe (leiauteConsSitNFe_v4.00.xsd) has no room for the alert an
    // authorisation may have carried (cMsg, xMsg): the protocol goes without it.
    static const QRegularExpression alert(QStringLiteral("<cMsg>[^<]*</cMsg><xMsg>[^<]*</xMsg>"));
    const QByteArray prot = QString::fromUtf8(known->protNFe).remove(alert).toUtf8();
    // A cancelled note: its protocol and the events that cancelled it.
    if (const QByteArray events = eventsOf(key); !events.isEmpty())
        return answer(101, QStringLiteral("Cancelamento de NF-e homologado"), key, prot + events);
    // The query tells the note's situation by the protocol's own code (150: authorised late;
    // a denial by its own code), save the alert of 120, which is an authorisation as any.
    pugi::xml_document held;
    held.load_buffer(prot.constData(), size_t(prot.size()));
    const int cStat = value(held, "protNFe/infProt/cStat").toInt();
    if (cStat == 120 || cStat == 100)
        return answer(100, QStringLiteral("Autorizado o uso da NF-e"), key, prot);
    return answer(cStat, value(held, "protNFe/infProt/xMotivo"), key, prot);
}

QByteArray SefazServer::status()
{
    return "<retConsStatServ versao=\"4.00\" xmlns=\"" + NfeNamespace + "\"><tpAmb>"
            + QByteArray::number(m_tpAmb) + "</tpAmb><verAplic>" + VerAplic
            + "</verAplic><cStat>107</cStat><xMotivo>Servico em Operacao</xMotivo><cUF>35</cUF>"
              "<dhRecbto>"
            + now() + "</dhRecbto><tMed>1</tMed></retConsStatServ>";
}

} // namespace balcor::sefazsim
