#include "services/nfce/sefaz_client.h"

#include "build_config.h"
#include "platform/network_reply.h"
#include "platform/reply_guard.h"
#include "services/nfce/access_key.h"
#include "services/nfce/icp_brasil_root.h"
#include "services/nfce/xml_signer.h"
#include "services/settings.h"

#include <QDateTime>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTimer>

#include <libxml/parser.h>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace balcor::nfce {

namespace {

const QByteArray NfeNamespace = QByteArrayLiteral("http://www.portalfiscal.inf.br/nfe");
const QByteArray WsdlBase = QByteArrayLiteral("http://www.portalfiscal.inf.br/nfe/wsdl/");

// An answer of the state is a few kilobytes; anything far larger or deeper is not one.
constexpr qsizetype MaxAnswerBytes = 1024 * 1024;
constexpr int MaxAnswerDepth = 24;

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

// The child element `name`. Comments and processing instructions are parsed as nodes (so that
// their text never passes for markup, see rawElement), and an instruction may bear any name.
pugi::xml_node element(pugi::xml_node node, const char *name)
{
    for (pugi::xml_node child = node.child(name); child; child = child.next_sibling(name))
        if (child.type() == pugi::node_element)
            return child;
    return {};
}

QString textOf(pugi::xml_node node, const char *name, qsizetype maxLength)
{
    return QString::fromUtf8(element(node, name).child_value()).left(maxLength);
}

// What the reader parses: the parsed nodes keep their offsets in the answer's own bytes.
constexpr unsigned ParseOptions = pugi::parse_default | pugi::parse_comments | pugi::parse_pi;

struct DepthCheck final : pugi::xml_tree_walker
{
    bool tooDeep = false;
    bool for_each(pugi::xml_node &) override
    {
        tooDeep = depth() > MaxAnswerDepth;
        return !tooDeep;
    }
};

QByteArray envelope(const QString &service, const QByteArray &message)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap12:Envelope "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\"><soap12:Body><nfeDadosMsg "
           "xmlns=\""
            + WsdlBase + service.toUtf8() + "\">" + message
            + "</nfeDadosMsg></soap12:Body></soap12:Envelope>";
}

QByteArray withoutDeclaration(const QByteArray &xml)
{
    if (!xml.startsWith("<?xml"))
        return xml;
    return xml.mid(xml.indexOf("?>") + 2);
}

// Whether `xml` is a well-formed UTF-8 document on its own, namespaces included: an element
// kept from an answer goes into an archive (nfeProc, procEventoNFe) that other programs read,
// and an undeclared prefix or entity there would make the whole archive unreadable.
bool standsAlone(const QByteArray &xml)
{
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (!context)
        return false;
    const xmlDocPtr doc
            = xmlCtxtReadMemory(context, xml.constData(), int(xml.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const bool good = doc && context->wellFormed && context->nsWellFormed;
    xmlFreeDoc(doc);
    xmlFreeParserCtxt(context);
    return good;
}

// The element `node` exactly as it stands in `body`, the bytes its document was parsed from:
// the archive keeps what the state sent, not a re-serialisation of it (the state signs some of
// these elements). Empty when the bytes do not make an element on their own.
QByteArray rawElement(const QByteArray &body, pugi::xml_node node)
{
    // The document was parsed from a copy of `body` as UTF-8 without conversion, so an
    // element's name stands at the same offset in both.
    const qsizetype name = qsizetype(node.offset_debug());
    if (node.type() != pugi::node_element || name < 1 || name >= body.size()
        || body[name - 1] != '<')
        return {};
    // The element ends before the next node in document order; comments and instructions are
    // nodes too, so only closing tags and blanks lie between. Its own closing tag is the last
    // one with its name there (no ancestor bears it), or the element closes itself.
    pugi::xml_node after = node;
    while (after && !after.next_sibling())
        after = after.parent();
    qsizetype limit = body.size();
    if (after) {
        // Offsets are of a node's name or text; its markup starts that much before.
        const pugi::xml_node next = after.next_sibling();
        const qsizetype markup = next.type() == pugi::node_element ? 1
                : next.type() == pugi::node_pi                     ? 2
                : next.type() == pugi::node_comment                ? 4
                : next.type() == pugi::node_cdata                  ? 9
                                                                   : 0;
        limit = qsizetype(next.offset_debug()) - markup;
        if (limit < name || limit > body.size())
            return {};
    }
    const QByteArray closing = "</" + QByteArray(node.name());
    const QByteArray region = body.mid(name - 1, limit - name + 1);
    qsizetype end = -1;
    for (qsizetype at = region.lastIndexOf(closing); at > 0 && end < 0;
         at = region.lastIndexOf(closing, at - 1)) {
        qsizetype i = at + closing.size();
        while (i < region.size()
               && (region[i] == ' ' || region[i] == '\t' || region[i] == '\r' || region[i] == '\n'))
            ++i;
        if (i < region.size() && region[i] == '>')
            end = i + 1;
    }
    if (end < 0 && !node.first_child()) {
        // <name .../>: the first '>' after the name that follows a '/', outside quotes.
        char quote = 0;
        for (qsizetype i = qsizetype(std::strlen(node.name())) + 1; i < region.size(); ++i) {
            const char c = region[i];
            if (quote) {
                quote = c == quote ? 0 : quote;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                if (region[i - 1] == '/')
                    end = i + 1;
                break;
            }
        }
    }
    if (end < 0)
        return {};
    const QByteArray raw = region.left(end);
    return standsAlone(raw) ? raw : QByteArray();
}

bool isDigits(const QByteArray &text, qsizetype size)
{
    return text.size() == size
            && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads cStat, xMotivo and the rest from `node`; false when cStat is not a status code (three
// or four digits, 100 to 9999: the rejections of the tax reform have four) or a key or protocol
// is longer than one.
bool readStatus(pugi::xml_node node, SefazAnswer *answer)
{
    const QByteArray cStat = element(node, "cStat").child_value();
    if (!(isDigits(cStat, 3) || isDigits(cStat, 4)) || cStat[0] == '0')
        return false;
    answer->cStat = cStat.toInt();
    answer->xMotivo = textOf(node, "xMotivo", 255);
    answer->dhRecbto = textOf(node, "dhRecbto", 25);
    // The key and the protocol are compared and quoted back, never cut to size: a longer one
    // is not the note's.
    answer->chNFe = textOf(node, "chNFe", 45);
    answer->nProt = textOf(node, "nProt", 18);
    answer->digVal = textOf(node, "digVal", 64).trimmed();
    // What the state tells the emitter besides the status (an authorisation with alert, 120);
    // the schema allows one, the note that brought 120 speaks of up to five.
    answer->messages.clear();
    for (pugi::xml_node message = element(node, "xMsg"); message && answer->messages.size() < 5;
         message = message.next_sibling("xMsg"))
        if (message.type() == pugi::node_element && *message.child_value())
            answer->messages << QString::fromUtf8(message.child_value()).left(200);
    return answer->chNFe.size() <= 44 && answer->nProt.size() <= 17;
}

// The state's message inside the SOAP answer, read strictly; false when it is not one.
bool readMessage(const QByteArray &body, const char *messageName, SefazAnswer *answer)
{
    if (body.size() > MaxAnswerBytes)
        return false;
    pugi::xml_document doc;
    if (!doc.load_buffer(body.constData(), size_t(body.size()), ParseOptions, pugi::encoding_utf8))
        return false;
    DepthCheck depth;
    doc.traverse(depth);
    if (depth.tooDeep)
        return false;
    const pugi::xml_node root = doc.document_element();
    if (localName(root.name()) != QLatin1String("Envelope"))
        return false;
    const pugi::xml_node result = childByLocalName(childByLocalName(root, "Body"), "nfeResultMsg");
    const pugi::xml_node message = element(result, messageName);
    if (!message || QByteArray(message.attribute("xmlns").value()) != NfeNamespace)
        return false;
    if (!readStatus(message, answer))
        return false;
    const pugi::xml_node protNFe = element(message, "protNFe");
    if (const pugi::xml_node infProt = element(protNFe, "infProt")) {
        // After an authorisation the note's own protocol counts, not the batch's 104. A query's
        // own status is kept (101: authorised, then cancelled) beside the protocol's, and the
        // two are weighed together when the answer becomes an outcome.
        SefazAnswer protocol;
        if (!readStatus(infProt, &protocol))
            return false;
        protocol.protocolStatus = protocol.cStat;
        protocol.protocolReason = protocol.xMotivo;
        if (QByteArray(messageName) == "retEnviNFe") {
            *answer = protocol;
        } else if (protocol.chNFe != answer->chNFe) {
            // A query's protocol is of the note asked about, or the answer is no answer.
            return false;
        } else {
            answer->nProt = protocol.nProt;
            answer->dhRecbto = protocol.dhRecbto;
            answer->messages = protocol.messages;
            answer->digVal = protocol.digVal;
            answer->protocolStatus = protocol.cStat;
            answer->protocolReason = protocol.xMotivo;
        }
        // It goes into nfeProc as it is, under the namespace nfeProc declares.
        const pugi::xml_attribute xmlns = protNFe.attribute("xmlns");
        answer->protNFe = rawElement(body, protNFe);
        if (answer->protNFe.isEmpty() || (xmlns && QByteArray(xmlns.value()) != NfeNamespace))
            return false;
    }
    const pugi::xml_node retEvento = element(message, "retEvento");
    if (const pugi::xml_node infEvento = element(retEvento, "infEvento")) {
        // One event per request: its status counts, not the batch's 128.
        if (!readStatus(infEvento, answer))
            return false;
        answer->dhRecbto = textOf(infEvento, "dhRegEvento", 25);
        // It goes into procEventoNFe as it is, under the namespace procEventoNFe declares.
        const pugi::xml_attribute xmlns = retEvento.attribute("xmlns");
        answer->retEvento = rawElement(body, retEvento);
        if (answer->retEvento.isEmpty() || (xmlns && QByteArray(xmlns.value()) != NfeNamespace))
            return false;
    }
    // The events a query found, each as sent, in order; one that cannot stand on its own is
    // not the state's record of anything.
    for (pugi::xml_node event = element(message, "procEventoNFe"); event;
         event = event.next_sibling("procEventoNFe")) {
        if (event.type() != pugi::node_element)
            continue;
        const QByteArray raw = rawElement(body, event);
        if (raw.isEmpty())
            return false;
        answer->procEventoNFe += raw;
    }
    return true;
}

const QByteArray Cancellation = QByteArrayLiteral("110111");
const QByteArray Substitution = QByteArrayLiteral("110112");

QByteArray escaped(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

// The schema's string type: printable Latin-1, no space at either end; spaces inside are folded
// so that a justification typed with line breaks still goes.
QString justification(const QString &xJust)
{
    const QString text = xJust.simplified();
    if (text.size() < 15 || text.size() > 255)
        throw SefazRequestError("a justificativa deve ter de 15 a 255 caracteres (tem "
                                + std::to_string(text.size()) + ")");
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0xff)
            throw SefazRequestError("a justificativa tem um caractere que o leiaute não aceita: "
                                    + QString(c).toStdString());
    return text;
}

void requireKey(const QString &key, const char *what)
{
    if (!AccessKey::isValid(key))
        throw SefazRequestError(std::string(what) + " não é uma chave de acesso válida: "
                                + key.left(60).toStdString());
}

// The time of an event as the state wants it: seconds, with SP's offset.
QByteArray eventTime(const QDateTime &when)
{
    const QDateTime at = when.isValid() ? when : QDateTime::currentDateTimeUtc();
    return at.toUTC().toOffsetFromUtc(-3 * 3600).toString(Qt::ISODate).toUtf8();
}

QByteArray batchId()
{
    // Fifteen digits at most; the time keeps lots of one counter apart in the state's log.
    return QByteArray::number(QDateTime::currentMSecsSinceEpoch() % 1000000000000000LL);
}

} // namespace

QUrl SefazEndpoint::defaultUrl(int tpAmb)
{
    return QUrl(tpAmb == 1 ? QStringLiteral("https://nfce.fazenda.sp.gov.br/ws")
                           : QStringLiteral("https://homologacao.nfce.fazenda.sp.gov.br/ws"));
}

SefazEndpoint SefazEndpoint::fromSettings(const Settings &settings, int tpAmb)
{
    SefazEndpoint endpoint;
    endpoint.tpAmb = tpAmb;
    endpoint.baseUrl = settings.sefazUrl.isEmpty() ? defaultUrl(tpAmb) : QUrl(settings.sefazUrl);
    endpoint.connectTimeoutMs = settings.sefazConnectTimeoutMs;
    endpoint.deadlineMs = settings.sefazDeadlineMs;
    if (!settings.sefazCaFile.isEmpty()) {
        endpoint.extraTrust = QSslCertificate::fromPath(settings.sefazCaFile);
        if (endpoint.extraTrust.isEmpty())
            throw std::runtime_error("sefaz-ca: no PEM certificate in "
                                     + settings.sefazCaFile.toStdString());
    }
    return endpoint;
}

bool SefazClient::authorises(int cStat)
{
    return cStat == 100 || cStat == 120 || cStat == 150;
}

bool SefazClient::denies(int cStat)
{
    // 110 "uso denegado"; 301 and 302 the emitter's or the recipient's irregularity; 303 the
    // recipient not enabled in the state.
    return cStat == 110 || cStat == 301 || cStat == 302 || cStat == 303;
}

bool SefazClient::isProtocol(const QString &nProt)
{
    return (nProt.size() == 15 || nProt.size() == 17)
            && std::all_of(nProt.begin(), nProt.end(),
                           [](QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; });
}

QString SefazClient::protocolOf(const QByteArray &document)
{
    // The first nProt of the document: a protNFe, an nfeProc (whose note carries none) or a
    // retEvento. Read as text: the journal keeps these as the state sent them.
    static const QRegularExpression nProt(QStringLiteral("<nProt>([^<]*)</nProt>"));
    const QString found = nProt.match(QString::fromUtf8(document)).captured(1);
    return isProtocol(found) ? found : QString();
}

QStringList SefazClient::alertsOf(const QByteArray &document)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(document.constData(), size_t(document.size()), ParseOptions,
                         pugi::encoding_utf8))
        return {};
    const pugi::xml_node root = doc.document_element();
    const pugi::xml_node protNFe
            = localName(root.name()) == QLatin1String("protNFe") ? root : element(root, "protNFe");
    SefazAnswer answer;
    if (!readStatus(element(protNFe, "infProt"), &answer))
        return {};
    return answer.messages;
}

SefazClient::SefazClient(A1Certificate certificate, SefazEndpoint endpoint)
    : m_certificate(std::move(certificate))
    , m_endpoint(std::move(endpoint))
    // Its own manager: connections made with this certificate are never reused by other code.
    , m_network(makeOutsideNetwork(nullptr))
    // Built once: reading the system's roots and the A1 costs more than the rest of a request.
    , m_tls(tlsConfiguration())
{ }

SefazClient::~SefazClient() = default;

SefazOutcome SefazClient::decide(SefazService service, SefazTransport transport, int cStat,
                                 bool *queryByKey)
{
    *queryByKey = false;
    switch (transport) {
    case SefazTransport::NotConnected:
    case SefazTransport::TlsFailed:
        return SefazOutcome::Unavailable;
    case SefazTransport::ServerNotTrusted:
        return SefazOutcome::ServerNotTrusted;
    case SefazTransport::Lost:
        // The request may have been processed: only the state knows.
        *queryByKey = true;
        return SefazOutcome::Unavailable;
    case SefazTransport::Answered:
        break;
    }
    // Every service may be paused or ask for a pause.
    switch (cStat) {
    case 108:
    case 109:
        return SefazOutcome::Unavailable;
    case 656:
        return SefazOutcome::BackOff;
    default:
        break;
    }
    // What holds is each service's own: a 107 in the answer to a note is no authorisation.
    switch (service) {
    case SefazService::Status:
        return cStat == 107 ? SefazOutcome::Authorised : SefazOutcome::Refused;
    case SefazService::Authorisation:
    case SefazService::Query:
        switch (cStat) {
        case 100:
        case 120: // authorised with an alert (xMsg): the note holds all the same
        case 150: // authorised late (an offline note sent after the state's deadline)
            return SefazOutcome::Authorised;
        case 204: // duplicate: the state has this very note
        case 539: // the state has this number under another key
            *queryByKey = service == SefazService::Authorisation;
            return SefazOutcome::Refused;
        default:
            return SefazOutcome::Refused;
        }
    case SefazService::Event:
        switch (cStat) {
        case 135: // event registered
        case 136: // event registered, not yet linked to the note
        case 155: // cancellation registered late
            return SefazOutcome::Authorised;
        case 573: // the same event is registered already: the state's record of it is adopted
            *queryByKey = true;
            return SefazOutcome::Refused;
        default:
            return SefazOutcome::Refused;
        }
    }
    return SefazOutcome::Refused;
}

namespace {

std::atomic<qint64> lastSkew {std::numeric_limits<qint64>::min()};

// This PC's clock against the state's time of receipt, kept for the clerk's notices.
std::optional<qint64> clockSkew(const QString &dhRecbto)
{
    const QDateTime theirs = QDateTime::fromString(dhRecbto, Qt::ISODate);
    // A time without its zone says nothing about this PC's clock.
    if (!theirs.isValid() || theirs.timeSpec() == Qt::LocalTime)
        return std::nullopt;
    const qint64 skew = theirs.secsTo(QDateTime::currentDateTimeUtc());
    lastSkew = skew;
    return skew;
}

} // namespace

std::optional<qint64> SefazClient::lastClockSkewSeconds()
{
    const qint64 skew = lastSkew;
    if (skew == std::numeric_limits<qint64>::min())
        return std::nullopt;
    return skew;
}

QString SefazClient::clockWarning()
{
    const std::optional<qint64> skew = lastClockSkewSeconds();
    if (!skew || std::abs(*skew) <= ClockSkewWarningSeconds)
        return {};
    const qint64 minutes = (std::abs(*skew) + 30) / 60;
    return QStringLiteral("O relógio deste computador está %1 min %2 em relação ao da SEFAZ; "
                          "acerte a data e a hora deste computador.")
            .arg(minutes)
            .arg(*skew > 0 ? QStringLiteral("adiantado") : QStringLiteral("atrasado"));
}

QByteArray SefazClient::nfeProc(const QByteArray &signedNfe, const QByteArray &protNFe)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><nfeProc versao=\"4.00\" xmlns=\""
            + NfeNamespace + "\">" + withoutDeclaration(signedNfe) + protNFe + "</nfeProc>";
}

QSslConfiguration SefazClient::tlsConfiguration() const
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setLocalCertificate(QSslCertificate(m_certificate.certificatePem(), QSsl::Pem));
    tls.setPrivateKey(QSslKey(m_certificate.privateKeyPem(), QSsl::Rsa, QSsl::Pem));
    // Qt loads the system's roots on demand, so the configuration's own list is empty: setting
    // it would drop them. The system's store, explicitly, then ICP-Brasil's root (which system
    // stores do not carry) and the configured extra trust, all for this client's host only.
    QList<QSslCertificate> trust = QSslConfiguration::systemCaCertificates();
    trust += QSslCertificate::fromData(icpBrasilRootPem(), QSsl::Pem);
    trust += m_endpoint.extraTrust;
    tls.setCaCertificates(trust);
    return tls;
}

QByteArray SefazClient::soapRequest(const QString &service, const QByteArray &message)
{
    return envelope(service, message);
}

QByteArray SefazClient::authorisationMessage(const QByteArray &signedNfe)
{
    // Fifteen digits at most; the time keeps lots of one counter apart in the state's log.
    const QByteArray idLote
            = QByteArray::number(QDateTime::currentMSecsSinceEpoch() % 1000000000000000LL);
    return "<enviNFe versao=\"4.00\" xmlns=\"" + NfeNamespace + "\"><idLote>" + idLote
            + "</idLote><indSinc>1</indSinc>" + withoutDeclaration(signedNfe) + "</enviNFe>";
}

bool SefazClient::readAnswer(const QByteArray &body, const char *messageName, SefazAnswer *answer)
{
    return readMessage(body, messageName, answer);
}

QCoro::Task<SefazClient::Exchange> SefazClient::post(QString service, QByteArray method,
                                                     QByteArray message)
{
    QUrl url = m_endpoint.baseUrl;
    url.setPath(url.path() + QLatin1Char('/') + service + QStringLiteral(".asmx"));
    QNetworkRequest request(url);
    const QByteArray contentType = "application/soap+xml;charset=utf-8;action=\"" + WsdlBase
            + service.toUtf8() + '/' + method + '"';
    request.setRawHeader("Content-Type", contentType);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);

    request.setSslConfiguration(m_tls);

    NetworkReplyPtr reply(m_network->post(request, soapRequest(service, message)));
    // Reads the body as it comes and aborts past the cap; the deadlines below decide the rest
    // (its own deadline is only a backstop behind them).
    auto *guard = new ReplyGuard(
            reply.get(), {MaxAnswerBytes, std::chrono::milliseconds(m_endpoint.deadlineMs + 1000)});
    struct Progress
    {
        bool encrypted = false;
        bool sent = false;
        bool untrusted = false;
        bool connectExpired = false;
        bool deadlineExpired = false;
    };
    auto progress = std::make_shared<Progress>();
    QNetworkReply *raw = reply.get();
    QObject::connect(raw, &QNetworkReply::encrypted, raw,
                     [progress] { progress->encrypted = true; });
    // On a connection kept from an earlier request there is no handshake: the request leaves at
    // once, and only the whole request's deadline applies to it.
    QObject::connect(raw, &QNetworkReply::requestSent, raw, [progress] { progress->sent = true; });
    // Never ignored: the errors are only kept to tell a server that does not verify apart from a
    // network that is down.
    QObject::connect(raw, &QNetworkReply::sslErrors, raw,
                     [progress](const QList<QSslError> &errors) {
                         progress->untrusted = progress->untrusted || !errors.isEmpty();
                     });
    QTimer::singleShot(m_endpoint.connectTimeoutMs, raw, [progress, raw] {
        if (!progress->encrypted && !progress->sent && raw->isRunning()) {
            progress->connectExpired = true;
            raw->abort();
        }
    });
    QTimer::singleShot(m_endpoint.deadlineMs, raw, [progress, raw] {
        if (raw->isRunning()) {
            progress->deadlineExpired = true;
            raw->abort();
        }
    });
    if (raw->isRunning())
        co_await replyFinished(raw);

    Exchange exchange;
    if (guard->breach() == ReplyGuard::Breach::TooLarge) {
        // Whatever the state did with the request, this answer cannot tell: as good as lost.
        exchange.transport = SefazTransport::Lost;
        exchange.detail = QString::fromStdString(guard->breachText());
        co_return exchange;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && !progress->deadlineExpired) {
        exchange.httpStatus = status.toInt();
        exchange.body = guard->takeBody();
        co_return exchange;
    }
    const QNetworkReply::NetworkError error = reply->error();
    if (progress->connectExpired) {
        exchange.transport = SefazTransport::NotConnected;
        exchange.detail
                = QStringLiteral("no connection within %1 ms").arg(m_endpoint.connectTimeoutMs);
    } else if (progress->deadlineExpired) {
        exchange.transport = SefazTransport::Lost;
        exchange.detail = QStringLiteral("no answer within %1 ms").arg(m_endpoint.deadlineMs);
    } else if (progress->untrusted) {
        exchange.transport = SefazTransport::ServerNotTrusted;
        exchange.detail = reply->errorString();
    } else if (error == QNetworkReply::SslHandshakeFailedError
               || (!progress->encrypted && !progress->sent && url.scheme() == QLatin1String("https")
                   && error == QNetworkReply::RemoteHostClosedError)) {
        exchange.transport = SefazTransport::TlsFailed;
        exchange.detail = reply->errorString();
    } else if (progress->encrypted || progress->sent) {
        exchange.transport = SefazTransport::Lost;
        exchange.detail = reply->errorString();
    } else {
        exchange.transport = SefazTransport::NotConnected;
        exchange.detail = reply->errorString();
    }
    co_return exchange;
}

namespace {

// The key of a signed note, from its infNFe's Id.
QString keyOfNote(const QByteArray &signedNfe)
{
    const qsizetype idAt = signedNfe.indexOf("Id=\"NFe");
    return idAt < 0 ? QString() : QString::fromLatin1(signedNfe.mid(idAt + 7, 44));
}

// The common start of reading an answer: the transport, then the message `messageName`.
bool readExchange(const SefazClient::Exchange &exchange, const char *messageName,
                  SefazResult *result)
{
    result->transport = exchange.transport;
    result->detail = exchange.detail;
    if (exchange.transport != SefazTransport::Answered)
        return false;
    if (exchange.httpStatus != 200
        || !SefazClient::readAnswer(exchange.body, messageName, &result->answer)) {
        result->answer = {};
        result->detail = QStringLiteral("unreadable answer (HTTP %1)").arg(exchange.httpStatus);
        return false;
    }
    result->clockSkewSeconds = clockSkew(result->answer.dhRecbto);
    return true;
}

// The DigestValue of a signed note's signature, which the state's protocol repeats as digVal.
QString digestOfNote(const QByteArray &signedNfe)
{
    static const QRegularExpression digest(
            QStringLiteral("<(?:[A-Za-z0-9_]+:)?DigestValue>([^<]*)</"));
    return digest.match(QString::fromUtf8(signedNfe)).captured(1).trimmed();
}

} // namespace

SefazResult SefazClient::statusResult(const Exchange &exchange)
{
    SefazResult result;
    if (!readExchange(exchange, "retConsStatServ", &result)) {
        if (result.transport == SefazTransport::ServerNotTrusted)
            result.outcome = SefazOutcome::ServerNotTrusted;
        return result;
    }
    bool query = false;
    result.outcome
            = decide(SefazService::Status, SefazTransport::Answered, result.answer.cStat, &query);
    return result;
}

SefazResult SefazClient::queryResult(const Exchange &exchange, const QString &key,
                                     const QByteArray &signedNfe)
{
    SefazResult result;
    if (!readExchange(exchange, "retConsSitNFe", &result)) {
        if (result.transport == SefazTransport::ServerNotTrusted)
            result.outcome = SefazOutcome::ServerNotTrusted;
        return result;
    }
    bool query = false;
    result.outcome
            = decide(SefazService::Query, SefazTransport::Answered, result.answer.cStat, &query);
    SefazAnswer &answer = result.answer;
    // Only a protocol of the note asked about says anything of it (one of another key inside
    // an answer of ours is unreadable already).
    const bool ownProtocol = answer.protocolStatus != 0 && answer.chNFe == key;
    if (result.outcome == SefazOutcome::Unavailable || result.outcome == SefazOutcome::BackOff) {
        // Paused (108/109) or too many calls (656): a protocol, if any, is not looked at.
    } else if (ownProtocol && denies(answer.protocolStatus)) {
        // The state's record of the note is its protocol: a denied note is denied whatever
        // the query's own status says, and its code is what the number's fate hangs on.
        result.outcome = SefazOutcome::Refused;
        answer.cStat = answer.protocolStatus;
        answer.xMotivo = answer.protocolReason;
        result.detail = QStringLiteral("the state denied the note (protocol %1)")
                                .arg(answer.protocolStatus);
        return result;
    } else if (answer.cStat == 101 || answer.cStat == 151) {
        result.detail = QStringLiteral("the state holds the note as cancelled");
        return result;
    }
    if (result.outcome == SefazOutcome::Authorised && ownProtocol
        && !authorises(answer.protocolStatus)) {
        // "Authorised" over a protocol that says otherwise is no authorisation: the protocol's
        // code is reported, a denial as such.
        result.outcome = SefazOutcome::Refused;
        result.detail = QStringLiteral("the query's %1 over a protocol with %2")
                                .arg(answer.cStat)
                                .arg(answer.protocolStatus);
        answer.cStat = answer.protocolStatus;
        answer.xMotivo = answer.protocolReason;
        return result;
    }
    if (result.outcome == SefazOutcome::Authorised
        && (answer.chNFe != key || answer.protNFe.isEmpty()
            || !SefazClient::isProtocol(answer.nProt))) {
        // "Authorised" about another note, or without the protocol that proves it, is no
        // answer to this query.
        result.outcome = SefazOutcome::Refused;
        result.detail = QStringLiteral("authorisation without this note's protocol");
        return result;
    }
    if (result.outcome == SefazOutcome::Authorised && !result.answer.protNFe.isEmpty()
        && !signedNfe.isEmpty()) {
        if (result.answer.digVal != digestOfNote(signedNfe))
            // The state holds another version of the note under this key: not this one's.
            result.detail = QStringLiteral("the state's protocol is of another note (digVal)");
        else
            result.nfeProc = nfeProc(signedNfe, result.answer.protNFe);
    }
    return result;
}

SefazResult SefazClient::authorisationResult(const Exchange &exchange, const QByteArray &signedNfe,
                                             QString *queryKey)
{
    queryKey->clear();
    const QString key = keyOfNote(signedNfe);

    SefazResult result;
    const bool answered = readExchange(exchange, "retEnviNFe", &result);
    if (exchange.transport == SefazTransport::Answered && !answered)
        // The note may have been processed all the same: as good as a lost answer.
        result.transport = SefazTransport::Lost;
    bool queryByKey = false;
    result.outcome = decide(SefazService::Authorisation, result.transport, result.answer.cStat,
                            &queryByKey);
    if (result.outcome == SefazOutcome::Authorised) {
        if (result.answer.protNFe.isEmpty() || result.answer.chNFe != key
            || !SefazClient::isProtocol(result.answer.nProt)) {
            result.outcome = SefazOutcome::Refused;
            result.detail = QStringLiteral("authorisation without this note's protocol");
        } else if (result.answer.digVal != digestOfNote(signedNfe)) {
            // Authorised, but another version of the note than the one sent: the state holds
            // a note under this key that is not this one, for a person to look into.
            result.detail = QStringLiteral("the state's protocol is of another note (digVal)");
        } else {
            result.nfeProc = nfeProc(signedNfe, result.answer.protNFe);
        }
        return result;
    }
    if (!queryByKey || key.isEmpty())
        return result;
    // 539 names the key the state holds for this number; every other case asks for ours. A
    // named key that does not check is not followed: ours is asked for instead.
    *queryKey = key;
    if (answered && result.answer.cStat == 539) {
        const qsizetype at = result.answer.xMotivo.indexOf(QLatin1String("chNFe:"));
        const QString held = at < 0 ? QString() : result.answer.xMotivo.mid(at + 6, 44);
        if (AccessKey::isValid(held))
            *queryKey = held;
    }
    return result;
}

QCoro::Task<SefazResult> SefazClient::status()
{
    const QByteArray message = "<consStatServ versao=\"4.00\" xmlns=\"" + NfeNamespace
            + "\"><tpAmb>" + QByteArray::number(m_endpoint.tpAmb)
            + "</tpAmb><cUF>35</cUF><xServ>STATUS</xServ></consStatServ>";
    const Exchange exchange
            = co_await post(QStringLiteral("NFeStatusServico4"), "nfeStatusServicoNF", message);
    co_return statusResult(exchange);
}

QCoro::Task<SefazResult> SefazClient::consult(QString key, QByteArray signedNfe)
{
    const QByteArray message = "<consSitNFe versao=\"4.00\" xmlns=\"" + NfeNamespace + "\"><tpAmb>"
            + QByteArray::number(m_endpoint.tpAmb) + "</tpAmb><xServ>CONSULTAR</xServ><chNFe>"
            + escaped(key) + "</chNFe></consSitNFe>";
    const Exchange exchange
            = co_await post(QStringLiteral("NFeConsultaProtocolo4"), "nfeConsultaNF", message);
    co_return queryResult(exchange, key, signedNfe);
}

QCoro::Task<SefazResult> SefazClient::authorise(QByteArray signedNfe)
{
    const QByteArray message = authorisationMessage(withoutDeclaration(signedNfe));
    const Exchange exchange
            = co_await post(QStringLiteral("NFeAutorizacao4"), "nfeAutorizacaoLote", message);
    QString heldKey;
    SefazResult result = authorisationResult(exchange, signedNfe, &heldKey);
    if (heldKey.isEmpty())
        co_return result;
    const bool answered = result.transport == SefazTransport::Answered;
    // Named, not a conditional inside the co_await: GCC 12 destroys such temporaries twice.
    QByteArray heldNote;
    if (heldKey == keyOfNote(signedNfe))
        heldNote = signedNfe;
    SefazResult queried = co_await consult(heldKey, heldNote);
    queried.queried = true;
    if (queried.outcome == SefazOutcome::Refused && heldNote == signedNfe
        && denies(queried.answer.cStat))
        // The state holds this note, denied: that ends it, whether the first answer was a
        // duplicate or never came.
        co_return queried;
    if (queried.outcome != SefazOutcome::Authorised) {
        // The state does not hold it (or cannot say): what the first answer said stands, and a
        // lost answer whose query failed too leaves the note for contingency.
        if (queried.transport != SefazTransport::Answered || !answered) {
            queried.outcome = SefazOutcome::Unavailable;
            co_return queried;
        }
        result.queried = true;
        co_return result;
    }
    co_return queried;
}

QByteArray SefazClient::cancellationEvent(int tpAmb, const QString &key, const QString &nProt,
                                          const QString &xJust, const QDateTime &when,
                                          const QString &substituteKey)
{
    requireKey(key, "a nota");
    if (!isProtocol(nProt))
        throw SefazRequestError("o protocolo de autorização tem 15 ou 17 dígitos: "
                                + nProt.left(60).toStdString());
    const QString reason = justification(xJust);
    const bool substitution = !substituteKey.isEmpty();
    if (substitution) {
        requireKey(substituteKey, "a nota substituta");
        if (substituteKey == key)
            throw SefazRequestError("a nota substituta não pode ser a própria nota cancelada");
    }
    const QByteArray tpEvento = substitution ? Substitution : Cancellation;
    const QByteArray nSeqEvento = "1"; // a note is cancelled once
    const QByteArray id = "ID" + tpEvento + key.toLatin1() + "01";
    // The author is the emitter: the state refuses any other CNPJ (574). cUF and CNPJ are the
    // key's positions 1-2 and 7-20.
    const QByteArray cUF = key.left(2).toLatin1();
    QByteArray detail = "<detEvento versao=\"1.00\"><descEvento>"
            + QByteArray(substitution ? "Cancelamento por substituicao" : "Cancelamento")
            + "</descEvento>";
    if (substitution)
        detail += "<cOrgaoAutor>" + cUF + "</cOrgaoAutor><tpAutor>1</tpAutor><verAplic>"
                + escaped(QStringLiteral("Balcor %1")
                                  .arg(QString::fromUtf8(build::kVersion))
                                  .left(20))
                + "</verAplic>";
    detail += "<nProt>" + nProt.toLatin1() + "</nProt><xJust>" + escaped(reason) + "</xJust>";
    if (substitution)
        detail += "<chNFeRef>" + substituteKey.toLatin1() + "</chNFeRef>";
    detail += "</detEvento>";
    return "<evento versao=\"1.00\" xmlns=\"" + NfeNamespace + "\"><infEvento Id=\"" + id
            + "\"><cOrgao>" + cUF + "</cOrgao><tpAmb>" + QByteArray::number(tpAmb)
            + "</tpAmb><CNPJ>" + key.mid(6, 14).toLatin1() + "</CNPJ><chNFe>" + key.toLatin1()
            + "</chNFe><dhEvento>" + eventTime(when) + "</dhEvento><tpEvento>" + tpEvento
            + "</tpEvento><nSeqEvento>" + nSeqEvento + "</nSeqEvento><verEvento>1.00</verEvento>"
            + detail + "</infEvento></evento>";
}

QCoro::Task<SefazResult> SefazClient::cancel(QString key, QString nProt, QString xJust,
                                             QDateTime when)
{
    QByteArray event = cancellationEvent(m_endpoint.tpAmb, key, nProt, xJust, when);
    co_return co_await sendEvent(key, Cancellation, event);
}

QCoro::Task<SefazResult> SefazClient::cancelBySubstitution(QString key, QString nProt,
                                                           QString xJust, QString substituteKey,
                                                           QDateTime when)
{
    QByteArray event = cancellationEvent(m_endpoint.tpAmb, key, nProt, xJust, when, substituteKey);
    co_return co_await sendEvent(key, Substitution, event);
}

SefazResult SefazClient::eventResult(const Exchange &exchange, const QString &key,
                                     const QByteArray &signedEvent, bool *queryByKey)
{
    SefazResult result;
    result.signedRequest = signedEvent;
    if (!readExchange(exchange, "retEnvEvento", &result)
        && exchange.transport == SefazTransport::Answered)
        // Registered or not, only the state can say now.
        result.transport = SefazTransport::Lost;
    result.outcome = decide(SefazService::Event, result.transport, result.answer.cStat, queryByKey);
    if (result.outcome == SefazOutcome::Authorised) {
        if (result.answer.retEvento.isEmpty() || result.answer.chNFe != key
            || !SefazClient::isProtocol(result.answer.nProt)) {
            result.outcome = SefazOutcome::Refused;
            result.detail = QStringLiteral("registration without this event's answer");
        } else {
            result.archive = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><procEventoNFe "
                             "versao=\"1.00\" xmlns=\""
                    + NfeNamespace + "\">" + withoutDeclaration(signedEvent)
                    + result.answer.retEvento + "</procEventoNFe>";
        }
    }
    return result;
}

bool SefazClient::adoptEvent(SefazResult *result, const SefazAnswer &queried,
                             const QByteArray &tpEvento, const QString &key)
{
    for (const QByteArray &held : queried.procEventoNFe) {
        pugi::xml_document doc;
        if (!doc.load_buffer(held.constData(), size_t(held.size()), ParseOptions,
                             pugi::encoding_utf8))
            continue;
        const pugi::xml_node proc = element(doc, "procEventoNFe");
        const pugi::xml_node infEvento = element(element(proc, "evento"), "infEvento");
        const pugi::xml_node retEvento = element(proc, "retEvento");
        const pugi::xml_node infRet = element(retEvento, "infEvento");
        SefazAnswer adopted;
        bool ignored = false;
        if (QByteArray(element(infEvento, "tpEvento").child_value()) != tpEvento
            || QString::fromUtf8(element(infEvento, "chNFe").child_value()) != key
            || !readStatus(infRet, &adopted)
            || decide(SefazService::Event, SefazTransport::Answered, adopted.cStat, &ignored)
                    != SefazOutcome::Authorised
            || adopted.chNFe != key || !SefazClient::isProtocol(adopted.nProt))
            continue;
        adopted.dhRecbto = textOf(infRet, "dhRegEvento", 25);
        adopted.retEvento = rawElement(held, retEvento);
        const pugi::xml_attribute retXmlns = retEvento.attribute("xmlns");
        if (adopted.retEvento.isEmpty()
            || (retXmlns && QByteArray(retXmlns.value()) != NfeNamespace))
            continue;
        // Inside the query's answer the element may inherit its namespace; on its own in the
        // archive it must declare it, and no other.
        const pugi::xml_attribute xmlns = proc.attribute("xmlns");
        if (xmlns && QByteArray(xmlns.value()) != NfeNamespace)
            continue;
        QByteArray archived = held;
        if (!xmlns)
            archived.insert(qsizetype(sizeof("<procEventoNFe") - 1),
                            " xmlns=\"" + NfeNamespace + '"');
        result->answer = adopted;
        result->outcome = SefazOutcome::Authorised;
        result->archive = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + archived;
        return true;
    }
    return false;
}

QCoro::Task<SefazResult> SefazClient::sendEvent(QString key, QByteArray tpEvento,
                                                QByteArray unsignedEvent)
{
    QByteArray signedEvent;
    try {
        signedEvent = XmlSigner::sign(unsignedEvent, "infEvento", m_certificate);
    } catch (const SignatureError &e) {
        throw SefazRequestError(std::string("a assinatura do evento falhou: ") + e.what());
    }
    const QByteArray message = "<envEvento versao=\"1.00\" xmlns=\"" + NfeNamespace + "\"><idLote>"
            + batchId() + "</idLote>" + withoutDeclaration(signedEvent) + "</envEvento>";
    const Exchange exchange
            = co_await post(QStringLiteral("NFeRecepcaoEvento4"), "nfeRecepcaoEvento", message);
    bool queryByKey = false;
    SefazResult result = eventResult(exchange, key, signedEvent, &queryByKey);
    if (!queryByKey)
        co_return result;

    // A duplicate or a lost answer: what the state holds for this note decides. The event is
    // adopted only when the state's record is this very kind of event for this key.
    const bool answered = result.transport == SefazTransport::Answered;
    SefazResult queried = co_await consult(key);
    result.queried = true;
    if (adoptEvent(&result, queried.answer, tpEvento, key))
        co_return result;
    if (!answered) {
        // Sent, unanswered, and not found (or the query failed too): try again later.
        result.outcome = SefazOutcome::Unavailable;
        if (queried.transport != SefazTransport::Answered)
            result.detail += QStringLiteral("; query: ") + queried.detail;
    }
    co_return result;
}

} // namespace balcor::nfce
