// Feeds arbitrary bytes, as they are and inside the state's SOAP envelope, to what reads every
// answer of the state's NFC-e services: status, query by key, authorisation and event, and the
// adoption of an event the state already holds. Reading never throws: whatever the
// bytes, the outcome is one of the documented ones. A crash, an exception, an outcome marked
// authorised without this note's key and a fifteen-digit protocol, or an archive (nfeProc,
// procEventoNFe) that is not a well-formed document holding what was read is a finding.
//
// The note's key is the first valid key the input names in a chNFe, so that answers captured
// from the stand-in reach their authorised paths; otherwise a fixed one.

#include "services/nfce/access_key.h"
#include "services/nfce/sefaz_client.h"

#include <QByteArray>
#include <QString>

#include <libxml/parser.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using namespace balcor::nfce;

const QByteArray Nfe = QByteArrayLiteral("http://www.portalfiscal.inf.br/nfe");

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The DigestValue of the note the target pairs answers with: the seeds' protocols repeat it.
const char *const NoteDigest = "lPxTDeep+NEFK/u8TtJ+xzUnMh4=";

bool isProtocol(const QString &text)
{
    // Written out here rather than taken from the client: the check must not share its faults.
    return (text.size() == 15 || text.size() == 17)
            && std::all_of(text.begin(), text.end(),
                           [](QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; });
}

QString keyIn(const QByteArray &bytes)
{
    static const QString fixed = AccessKey::compose(
            {35, 2026, 12, QStringLiteral("61099008000222"), 65, 1, 42, 1, 12345678});
    for (qsizetype at = bytes.indexOf("<chNFe>"); at >= 0; at = bytes.indexOf("<chNFe>", at + 1)) {
        const QString key = QString::fromLatin1(bytes.mid(at + 7, 44));
        if (AccessKey::isValid(key))
            return key;
    }
    return fixed;
}

// An archive as another program reads it: libxml2, namespaces included, as UTF-8. Returns the
// document for a closer look with pugixml.
void requireDocument(const QByteArray &xml, pugi::xml_document *doc, const char *root)
{
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    require(context != nullptr);
    const xmlDocPtr parsed
            = xmlCtxtReadMemory(context, xml.constData(), int(xml.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    require(parsed != nullptr && context->wellFormed && context->nsWellFormed);
    xmlFreeDoc(parsed);
    xmlFreeParserCtxt(context);
    require(bool(doc->load_buffer(xml.constData(), size_t(xml.size()))));
    const pugi::xml_node top = doc->document_element();
    require(QByteArray(top.name()) == root);
    require(QByteArray(top.attribute("xmlns").value()) == Nfe);
}

// An element kept from the answer stays in the archive's namespace, declared or inherited.
void requireNfeNamespace(pugi::xml_node node)
{
    require(bool(node));
    const pugi::xml_attribute xmlns = node.attribute("xmlns");
    require(!xmlns || QByteArray(xmlns.value()) == Nfe);
}

QString text(pugi::xml_node node, const char *path)
{
    return QString::fromUtf8(node.first_element_by_path(path).child_value());
}

void checkRead(SefazService service, const SefazResult &result, bool readable)
{
    const SefazAnswer &a = result.answer;
    if (!readable) {
        require(a.cStat == 0 && a.protNFe.isEmpty() && a.retEvento.isEmpty()
                && a.procEventoNFe.isEmpty());
        require(result.outcome == SefazOutcome::Unavailable);
        return;
    }
    require(a.cStat >= 100 && a.cStat <= 9999);
    require(a.messages.size() <= 5);
    require(a.xMotivo.size() <= 255 && a.chNFe.size() <= 44 && a.nProt.size() <= 17
            && a.dhRecbto.size() <= 25);
    bool query = false;
    const SefazOutcome decided
            = SefazClient::decide(service, SefazTransport::Answered, a.cStat, &query);
    require(result.outcome == decided || result.outcome == SefazOutcome::Refused);
}

void checkStatus(const QByteArray &body)
{
    const SefazResult result = SefazClient::statusResult({SefazTransport::Answered, 200, body, {}});
    SefazAnswer answer;
    const bool readable = SefazClient::readAnswer(body, "retConsStatServ", &answer);
    require(result.transport == SefazTransport::Answered);
    checkRead(SefazService::Status, result, readable);
    require(result.nfeProc.isEmpty() && result.archive.isEmpty());
}

// An nfeProc: our note and the protocol of the answer, the note's key and number in it.
void checkNfeProc(const QByteArray &nfeProc, const SefazAnswer &answer, const QString &key)
{
    pugi::xml_document doc;
    requireDocument(nfeProc, &doc, "nfeProc");
    const pugi::xml_node top = doc.document_element();
    require(QByteArray(top.first_child().name()) == "NFe");
    require(QByteArray(top.last_child().name()) == "protNFe");
    require(std::distance(top.begin(), top.end()) == 2);
    requireNfeNamespace(top.child("protNFe"));
    require(text(top, "protNFe/infProt/chNFe") == key);
    require(text(top, "protNFe/infProt/nProt") == answer.nProt);
}

void checkQuery(const QByteArray &body, const QString &key, const QByteArray &note)
{
    SefazAnswer answer;
    const bool readable = SefazClient::readAnswer(body, "retConsSitNFe", &answer);
    if (!readable)
        answer = {}; // the client never looks further into an answer it could not read
    for (const QByteArray &signedNfe : {note, QByteArray()}) {
        const SefazResult result = SefazClient::queryResult(
                {SefazTransport::Answered, 200, body, {}}, key, signedNfe);
        checkRead(SefazService::Query, result, readable);
        require(result.archive.isEmpty());
        // A denial in this note's protocol is reported with its own code, whatever the
        // query's status said.
        if (readable && answer.chNFe == key && SefazClient::denies(answer.protocolStatus)
            && result.outcome != SefazOutcome::Unavailable
            && result.outcome != SefazOutcome::BackOff)
            require(result.outcome == SefazOutcome::Refused
                    && result.answer.cStat == answer.protocolStatus);
        if (result.outcome != SefazOutcome::Authorised) {
            require(result.nfeProc.isEmpty());
            continue;
        }
        // Authorised only by the query's and this note's protocol's codes together.
        require(result.answer.chNFe == key && isProtocol(result.answer.nProt));
        require(SefazClient::authorises(answer.cStat)
                && SefazClient::authorises(answer.protocolStatus) && !answer.protNFe.isEmpty());
        // Only the protocol of this very note (its digVal) goes into its nfeProc.
        require(result.nfeProc.isEmpty()
                == (signedNfe.isEmpty() || answer.protNFe.isEmpty()
                    || result.answer.digVal != QLatin1String(NoteDigest)));
        if (!result.nfeProc.isEmpty())
            checkNfeProc(result.nfeProc, result.answer, key);
    }
    // Each event the query found stands as a document of its own once it declares the
    // namespace it inherited.
    for (const QByteArray &event : answer.procEventoNFe) {
        require(event.startsWith("<procEventoNFe"));
        pugi::xml_document doc;
        require(bool(doc.load_buffer(event.constData(), size_t(event.size()))));
    }

    // A duplicate event settled by the same answer: adopted only with this key's record of
    // this kind of event, registered, and archived as a document of its own.
    for (const QByteArray &tpEvento : {QByteArray("110111"), QByteArray("110112")}) {
        SefazResult adopted;
        if (!SefazClient::adoptEvent(&adopted, answer, tpEvento, key)) {
            require(adopted.outcome == SefazOutcome::Unavailable && adopted.archive.isEmpty());
            continue;
        }
        require(readable);
        require(adopted.outcome == SefazOutcome::Authorised);
        require(adopted.answer.chNFe == key && isProtocol(adopted.answer.nProt));
        pugi::xml_document doc;
        requireDocument(adopted.archive, &doc, "procEventoNFe");
        const pugi::xml_node top = doc.document_element();
        requireNfeNamespace(top.child("retEvento"));
        require(text(top, "evento/infEvento/tpEvento").toLatin1() == tpEvento);
        require(text(top, "evento/infEvento/chNFe") == key);
        require(text(top, "retEvento/infEvento/chNFe") == key);
        require(text(top, "retEvento/infEvento/nProt") == adopted.answer.nProt);
        require(text(top, "retEvento/infEvento/cStat").toInt() == adopted.answer.cStat);
    }
}

void checkAuthorisation(const QByteArray &body, const QString &key, const QByteArray &note)
{
    SefazAnswer answer;
    const bool readable = SefazClient::readAnswer(body, "retEnviNFe", &answer);
    QString queryKey;
    const SefazResult result = SefazClient::authorisationResult(
            {SefazTransport::Answered, 200, body, {}}, note, &queryKey);
    // An answer that cannot be read may hide an authorisation: as good as lost, and the key is
    // queried.
    require(result.transport == (readable ? SefazTransport::Answered : SefazTransport::Lost));
    checkRead(SefazService::Authorisation, result, readable);
    require(result.archive.isEmpty());
    require(queryKey.isEmpty() || AccessKey::isValid(queryKey));
    if (!readable)
        require(queryKey == key);
    if (result.outcome != SefazOutcome::Authorised) {
        require(result.nfeProc.isEmpty());
        return;
    }
    require(queryKey.isEmpty());
    require(result.answer.chNFe == key && isProtocol(result.answer.nProt));
    // Authorised, but another note's version: kept out of the archive for a person.
    if (result.answer.digVal != QLatin1String(NoteDigest)) {
        require(result.nfeProc.isEmpty());
        return;
    }
    checkNfeProc(result.nfeProc, result.answer, key);
}

void checkEvent(const QByteArray &body, const QString &key, const QByteArray &event)
{
    SefazAnswer answer;
    const bool readable = SefazClient::readAnswer(body, "retEnvEvento", &answer);
    bool queryByKey = false;
    const SefazResult result = SefazClient::eventResult({SefazTransport::Answered, 200, body, {}},
                                                        key, event, &queryByKey);
    require(result.transport == (readable ? SefazTransport::Answered : SefazTransport::Lost));
    checkRead(SefazService::Event, result, readable);
    require(result.signedRequest == event && result.nfeProc.isEmpty());
    if (!readable)
        require(queryByKey);
    if (result.outcome != SefazOutcome::Authorised) {
        require(result.archive.isEmpty());
        return;
    }
    require(result.answer.chNFe == key && isProtocol(result.answer.nProt));
    pugi::xml_document doc;
    requireDocument(result.archive, &doc, "procEventoNFe");
    const pugi::xml_node top = doc.document_element();
    require(QByteArray(top.first_child().name()) == "evento");
    requireNfeNamespace(top.child("retEvento"));
    require(text(top, "retEvento/infEvento/chNFe") == key);
    require(text(top, "retEvento/infEvento/nProt") == result.answer.nProt);
}

QByteArray answerEnvelope(const char *service, const QByteArray &message)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body><nfeResultMsg "
           "xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/"
            + QByteArray(service) + "\">" + message + "</nfeResultMsg></soap:Body></soap:Envelope>";
}

// Whatever went wrong on the way, the outcome never claims an answer.
void checkTransports(const QString &key, const QByteArray &note, const QByteArray &event)
{
    for (const SefazTransport transport :
         {SefazTransport::NotConnected, SefazTransport::TlsFailed, SefazTransport::Lost,
          SefazTransport::ServerNotTrusted}) {
        const SefazClient::Exchange exchange {transport, 0, {}, QStringLiteral("x")};
        QString queryKey;
        bool queryByKey = false;
        for (const SefazResult &result :
             {SefazClient::statusResult(exchange), SefazClient::queryResult(exchange, key, note),
              SefazClient::authorisationResult(exchange, note, &queryKey),
              SefazClient::eventResult(exchange, key, event, &queryByKey)}) {
            require(result.outcome
                            == (transport == SefazTransport::ServerNotTrusted
                                        ? SefazOutcome::ServerNotTrusted
                                        : SefazOutcome::Unavailable)
                    && result.transport == transport);
            require(result.detail == QStringLiteral("x"));
        }
        require(queryByKey == (transport == SefazTransport::Lost));
        require(queryKey == (transport == SefazTransport::Lost ? key : QString()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QString key = keyIn(bytes);
    const QByteArray note = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><NFe xmlns=\"" + Nfe
            + "\"><infNFe versao=\"4.00\" Id=\"NFe" + key.toLatin1()
            + "\"><ide><mod>65</mod></ide></infNFe><Signature "
              "xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo><Reference><DigestValue>"
            + NoteDigest + "</DigestValue></Reference></SignedInfo></Signature></NFe>";
    const QByteArray event = "<evento versao=\"1.00\" xmlns=\"" + Nfe
            + "\"><infEvento Id=\"ID110111" + key.toLatin1() + "01\"><chNFe>" + key.toLatin1()
            + "</chNFe><tpEvento>110111</tpEvento></infEvento></evento>";

    static const bool transportsChecked = (checkTransports(key, note, event), true);
    (void)transportsChecked;

    // As the network brings it, and as the message inside the envelope of each service.
    checkStatus(bytes);
    checkStatus(answerEnvelope("NFeStatusServico4", bytes));
    checkQuery(bytes, key, note);
    checkQuery(answerEnvelope("NFeConsultaProtocolo4", bytes), key, note);
    checkAuthorisation(bytes, key, note);
    checkAuthorisation(answerEnvelope("NFeAutorizacao4", bytes), key, note);
    checkEvent(bytes, key, event);
    checkEvent(answerEnvelope("NFeRecepcaoEvento4", bytes), key, event);

    // Any status other than 200 is never read.
    const SefazResult refused
            = SefazClient::statusResult({SefazTransport::Answered, 500, bytes, {}});
    require(refused.outcome == SefazOutcome::Unavailable && refused.answer.cStat == 0);
    return 0;
}
