// The stand-in's events (cancellation 110111, cancellation by substitution 110112), with the
// state's checks and rejection codes, kept in the state folder:
// eventos/<chave>-<tpEvento>-<nSeqEvento>.xml (procEventoNFe).

#include "sefaz_server.h"

#include "services/nfce/access_key.h"
#include "services/nfce/xml_signer.h"
#include "sim_clock.h"
#include "sim_xml.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <pugixml.hpp>

namespace balcor::sefazsim {

namespace {

const QByteArray NfeNamespace = QByteArrayLiteral("http://www.portalfiscal.inf.br/nfe");
const QByteArray VerAplic = QByteArrayLiteral("SP_NFCE_SIM_1.0");
const QString Cancellation = QStringLiteral("110111");
const QString Substitution = QStringLiteral("110112");

// An NFC-e is cancelled within 30 minutes of its authorisation; a substitution within 168 hours.
constexpr qint64 CancellationSeconds = 30 * 60;
constexpr qint64 SubstitutionSeconds = 168 * 3600;
// What the state allows for clocks out of step.
constexpr qint64 ToleranceSeconds = 5 * 60;

QDateTime parseTime(const QString &text)
{
    return QDateTime::fromString(text, Qt::ISODate);
}

// The key's fields the checks need: positions 1-2 cUF, 7-20 CNPJ, 21-22 model, 23-25 series,
// 26-34 number, 35 tpEmis.
struct KeyParts
{
    QString cUF, cnpj, tpEmis;
    int model = 0, serie = 0;
    qint64 number = 0;
};

KeyParts partsOf(const QString &key)
{
    return {key.left(2),
            key.mid(6, 14),
            key.mid(34, 1),
            key.mid(20, 2).toInt(),
            key.mid(22, 3).toInt(),
            key.mid(25, 9).toLongLong()};
}

QByteArray retEnvEvento(int tpAmb, const QString &idLote, int cStat, const QString &motivo,
                        const QByteArray &events = {})
{
    return "<retEnvEvento versao=\"1.00\" xmlns=\"" + NfeNamespace + "\"><idLote>" + escaped(idLote)
            + "</idLote><tpAmb>" + QByteArray::number(tpAmb) + "</tpAmb><verAplic>" + VerAplic
            + "</verAplic><cOrgao>35</cOrgao><cStat>" + QByteArray::number(cStat)
            + "</cStat><xMotivo>" + escaped(motivo) + "</xMotivo>" + events + "</retEnvEvento>";
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

} // namespace

bool SefazServer::loadEvents()
{
    QDir dir(m_stateDir);
    if (!dir.mkpath(QStringLiteral("eventos"))) {
        m_error = QStringLiteral("cannot create the state folder ") + m_stateDir;
        return false;
    }
    const QDir events(dir.filePath(QStringLiteral("eventos")));
    for (const QString &name : events.entryList({QStringLiteral("*.xml")}, QDir::Files)) {
        QFile file(events.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            m_events.insert(name.chopped(4), file.readAll());
    }
    return true;
}

QString SefazServer::nextRegistration()
{
    // 17 digits like an authorisation's (NT 2025.002 §5.1), in a series of their own.
    return QStringLiteral("935%1%2")
            .arg(simNow().date().year() % 100, 2, 10, QLatin1Char('0'))
            .arg(m_events.size() + 1, 12, 10, QLatin1Char('0'));
}

bool SefazServer::isCancelled(const QString &key) const
{
    return m_events.contains(key + u'-' + Cancellation + QStringLiteral("-1"))
            || m_events.contains(key + u'-' + Substitution + QStringLiteral("-1"));
}

QByteArray SefazServer::eventsOf(const QString &key) const
{
    QByteArray out;
    for (auto it = m_events.constBegin(); it != m_events.constEnd(); ++it)
        if (it.key().startsWith(key + u'-'))
            out += it.value();
    return out;
}

QByteArray SefazServer::receiveEvents(const QByteArray &raw, const QString &clientCnpj)
{
    if (hasEditCharacters(raw))
        return retEnvEvento(m_tpAmb, {}, 588, editCharactersMotivo());
    pugi::xml_document doc;
    doc.load_buffer(raw.constData(), size_t(raw.size()));
    const pugi::xml_node envEvento = doc.document_element();
    const QString idLote = value(envEvento, "idLote").left(15);
    // Each kind of event has its own schema; the kind is read before the schema holds.
    const QString tpEvento = value(envEvento, "evento/infEvento/tpEvento");
    const QString schema = tpEvento == Substitution ? QStringLiteral("envEventoCancSubst_v1.00.xsd")
                                                    : QStringLiteral("envEventoCancNFe_v1.00.xsd");
    if (tpEvento != Cancellation && tpEvento != Substitution)
        return retEnvEvento(m_tpAmb, idLote, 491,
                            QStringLiteral("Rejeicao: O tpEvento informado invalido"));
    if (!schemaErrors(raw, schema).isEmpty())
        return retEnvEvento(m_tpAmb, idLote, 225,
                            QStringLiteral("Rejeicao: Falha no Schema XML do lote de NFe"));
    QByteArray answers;
    for (pugi::xml_node evento : envEvento.children("evento"))
        answers += receiveEvent(evento, clientCnpj);
    return retEnvEvento(m_tpAmb, idLote, 128, QStringLiteral("Lote de Evento Processado"), answers);
}

// The checks of an event (cancellation 110111, cancellation by substitution 110112) and their
// codes are the MOC 7.0's (Anexo I, regras de validação de eventos) unless a comment names a
// later note.
QByteArray SefazServer::receiveEvent(pugi::xml_node evento, const QString &clientCnpj)
{
    const pugi::xml_node inf = evento.child("infEvento");
    const QString key = value(inf, "chNFe");
    const QString tpEvento = value(inf, "tpEvento");
    const QString nSeq = value(inf, "nSeqEvento");
    const bool substitution = tpEvento == Substitution;
    const QString author = value(inf, "CNPJ");
    const auto answer
            = [&](int cStat, const QString &motivo, const QByteArray &nProt = {}) -> QByteArray {
        QByteArray out = "<retEvento versao=\"1.00\"><infEvento><tpAmb>"
                + QByteArray::number(m_tpAmb) + "</tpAmb><verAplic>" + VerAplic
                + "</verAplic><cOrgao>35</cOrgao><cStat>" + QByteArray::number(cStat)
                + "</cStat><xMotivo>" + escaped(motivo) + "</xMotivo><chNFe>" + escaped(key)
                + "</chNFe><tpEvento>" + escaped(tpEvento) + "</tpEvento>";
        if (!nProt.isEmpty())
            out += "<xEvento>"
                    + QByteArray(substitution ? "Cancelamento por substituicao registrado"
                                              : "Cancelamento registrado")
                    + "</xEvento>";
        out += "<nSeqEvento>" + escaped(nSeq) + "</nSeqEvento>";
        if (substitution)
            out += "<cOrgaoAutor>35</cOrgaoAutor>";
        out += "<dhRegEvento>" + simTimestamp() + "</dhRegEvento>";
        if (!nProt.isEmpty())
            out += "<nProt>" + nProt + "</nProt>";
        return out + "</infEvento></retEvento>";
    };

    if (value(inf, "tpAmb").toInt() != m_tpAmb)
        return answer(252,
                      QStringLiteral("Rejeicao: Ambiente informado diverge do Ambiente de "
                                     "recebimento"));
    if (QString::fromUtf8(inf.attribute("Id").value())
        != QStringLiteral("ID") + tpEvento + key + nSeq.rightJustified(2, u'0'))
        return answer(572,
                      QStringLiteral("Rejeicao: Erro Atributo ID do evento nao corresponde a "
                                     "concatenacao dos campos (\"ID\" + tpEvento + chNFe + "
                                     "nSeqEvento)"));
    if (!nfce::AccessKey::isValid(key))
        return answer(236,
                      QStringLiteral("Rejeicao: Chave de Acesso com digito verificador invalido"));
    const KeyParts parts = partsOf(key);
    if (parts.cUF != QLatin1String("35") || value(inf, "cOrgao") != QLatin1String("35"))
        return answer(249,
                      QStringLiteral("Rejeicao: UF da Chave de Acesso diverge da UF "
                                     "autorizadora"));
    if (clientCnpj.left(8) != author.left(8))
        return answer(213,
                      QStringLiteral("Rejeicao: CNPJ-Base do Autor difere do CNPJ-Base do "
                                     "Certificado Digital"));
    if (author != parts.cnpj)
        return answer(574,
                      QStringLiteral("Rejeicao: O autor do evento diverge do emissor da NF-e"));
    try {
        nfce::XmlSigner::verify(serialised(evento));
    } catch (const std::exception &) {
        return answer(297, QStringLiteral("Rejeicao: Assinatura difere do calculado"));
    }
    if (nSeq != QLatin1String("1"))
        return answer(594,
                      QStringLiteral("Rejeicao: O numero de sequencia do evento informado e "
                                     "maior que o permitido"));
    const QDateTime received = simNow();
    const QDateTime dhEvento = parseTime(value(inf, "dhEvento"));
    if (!dhEvento.isValid() || dhEvento > received.addSecs(ToleranceSeconds))
        return answer(578,
                      QStringLiteral("Rejeicao: A data do evento nao pode ser maior que a data "
                                     "do processamento"));
    const QString substituteKey = value(inf, "detEvento/chNFeRef");
    if (substitution) {
        if (value(inf, "detEvento/cOrgaoAutor") != parts.cUF)
            return answer(455,
                          QStringLiteral("Rejeicao: Orgao Autor do evento difere da UF da Chave "
                                         "de Acesso"));
        if (value(inf, "detEvento/tpAutor") != QLatin1String("1"))
            return answer(466, QStringLiteral("Rejeicao: Evento com Tipo de Autor incompativel"));
        if (!nfce::AccessKey::isValid(substituteKey))
            return answer(910,
                          QStringLiteral("Rejeicao: Chave de Acesso NFe Substituta invalida "
                                         "(Digito)"));
        const KeyParts other = partsOf(substituteKey);
        if (substituteKey == key)
            return answer(911,
                          QStringLiteral("Rejeicao: Chave de Acesso NFe Substituta incorreta "
                                         "(mesma Chave de Acesso)"));
        if (other.cUF != parts.cUF || other.cnpj != parts.cnpj || other.model != parts.model)
            return answer(911,
                          QStringLiteral("Rejeicao: Chave de Acesso NFe Substituta incorreta "
                                         "(UF, CNPJ/CPF ou Modelo)"));
    }
    const auto note = m_notes.constFind(key);
    if (note == m_notes.constEnd())
        return answer(494, QStringLiteral("Rejeicao: Chave de Acesso inexistente"));
    if (substitution && parts.tpEmis != QLatin1String("1"))
        return answer(920,
                      QStringLiteral("Rejeicao: Tipo de emissao da NF-e a ser cancelada deve ser "
                                     "normal"));
    // A cancellation sent again (its answer was lost, say) is told apart from a new one.
    const QString eventName = key + u'-' + tpEvento + u'-' + nSeq;
    if (m_events.contains(eventName))
        return answer(573, QStringLiteral("Rejeicao: Duplicidade de Evento"));
    if (isCancelled(key))
        return answer(580, QStringLiteral("Rejeicao: Evento exige uma NF-e autorizada"));
    pugi::xml_document prot;
    prot.load_buffer(note->protNFe.constData(), size_t(note->protNFe.size()));
    const QDateTime authorised = parseTime(value(prot, "protNFe/infProt/dhRecbto"));
    if (authorised.secsTo(received) > (substitution ? SubstitutionSeconds : CancellationSeconds))
        return answer(501,
                      QStringLiteral("Rejeicao: Prazo de cancelamento superior ao previsto na "
                                     "Legislacao"));
    if (dhEvento < authorised.addSecs(-ToleranceSeconds))
        return answer(579,
                      QStringLiteral("Rejeicao: A data do evento nao pode ser menor que a data "
                                     "de autorizacao da NF-e"));
    if (value(inf, "detEvento/nProt") != value(prot, "protNFe/infProt/nProt"))
        return answer(222,
                      QStringLiteral("Rejeicao: Protocolo de Autorizacao de Uso difere do "
                                     "cadastrado"));
    if (substitution) {
        if (!m_notes.contains(substituteKey))
            return answer(912, QStringLiteral("Rejeicao: NF-e Substituta inexistente"));
        if (isCancelled(substituteKey))
            return answer(913, QStringLiteral("Rejeicao: NF-e Substituta Denegada ou Cancelada"));
        if (partsOf(substituteKey).tpEmis == QLatin1String("1"))
            return answer(921,
                          QStringLiteral("Rejeicao: Tipo de emissao da NF-e substituta deve ser "
                                         "de contingencia"));
    }

    const QByteArray registered
            = answer(135, QStringLiteral("Evento registrado e vinculado a NF-e"),
                     nextRegistration().toUtf8());
    // The archive form of the event as the state keeps it: the request as signed, the answer.
    const QByteArray proc = "<procEventoNFe versao=\"1.00\" xmlns=\"" + NfeNamespace + "\">"
            + serialised(evento) + registered + "</procEventoNFe>";
    if (!writeFile(
                QDir(m_stateDir)
                        .filePath(QStringLiteral("eventos/") + eventName + QStringLiteral(".xml")),
                proc))
        return answer(999, QStringLiteral("Rejeicao: Erro nao catalogado"));
    m_events.insert(eventName, proc);
    return registered;
}

} // namespace balcor::sefazsim
