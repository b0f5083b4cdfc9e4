// The fiscal journal's NFC-e flows: numbers reserved in the journal, the note sent to the state
// with every step written down first, offline contingency and its later transmission.

#include "services/journal/fiscal_journal.h"

#include "models/errors.h"
#include "models/store_value.h"
#include "platform/crash_point.h"
#include "platform/local_store.h"
#include "services/io_service.h"
#include "services/journal/hold_point.h"
#include "services/journal/journal_detail.h"
#include "services/nfce/certificate_store.h"
#include "services/nfce/ibs_cbs.h"
#include "services/nfce/note_builder.h"
#include "services/nfce/note_issuer.h"
#include "services/nfce/note_numbering.h"
#include "services/nfce/sefaz_client.h"
#include "services/off_thread.h"
#include "services/settings.h"
#include "services/storage_service.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <pugixml.hpp>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>

namespace balcor {

using namespace Qt::StringLiterals;
using State = FiscalOperation::State;
using Kind = FiscalOperation::Kind;
using Fate = FiscalOperation::NumberFate;
using journal_detail::RunningMark;
using nfce::SefazOutcome;
using nfce::SefazResult;
using nfce::SefazTransport;

namespace {

const QString kContingencyReason = u"Sem comunicação com a SEFAZ"_s;
const QString kSubstitutionReason
        = u"Venda emitida em contingencia; NFC-e substituida pela emitida em contingencia"_s;

// Numbers being reserved by this process whose journal write is still under way: a second
// reservation must never see them as free.
QHash<int, QSet<qint64>> &handedOut()
{
    static QHash<int, QSet<qint64>> numbers;
    return numbers;
}

// One past the highest number of `serie` among the NFC-e in the archive folder (authorised,
// issued offline, or voided): a store that was lost (and its journal with it) must not hand out
// numbers its notes already used. Looked through once per folder and store (a store that
// replaces another one within a run must see the notes that run archived); later notes of the
// same store are in its journal.
qint64 archiveFloor(int serie)
{
    static QHash<QString, QHash<int, qint64>> floors;
    const LocalStore &store = StorageService::storage();
    const QString seen = IoService::_localPath() + u'\n' + store.filePath() + u'\n'
            + QString::number(quintptr(&store));
    if (!floors.contains(seen)) {
        static const QRegularExpression pattern(
                u"^(?:offline_|gap_)?sale_\\d+_nfce_(\\d{44})(-\\d+)?\\.xml$"_s);
        static const QRegularExpression voided(u"^void_serie_(\\d+)_(\\d+)_nfce\\.xml$"_s);
        QHash<int, qint64> &found = floors[seen];
        const QStringList names
                = QDir(IoService::_localPath())
                          .entryList({u"*sale_*_nfce_*.xml"_s, u"void_serie_*_nfce.xml"_s},
                                     QDir::Files);
        for (const QString &name : names) {
            const QRegularExpressionMatch match = pattern.match(name);
            if (match.hasMatch()) {
                const QString key = match.captured(1);
                const int keySerie = key.mid(22, 3).toInt();
                found[keySerie] = std::max(found.value(keySerie), key.mid(25, 9).toLongLong() + 1);
                continue;
            }
            const QRegularExpressionMatch gap = voided.match(name);
            if (gap.hasMatch()) {
                const int gapSerie = gap.captured(1).toInt();
                found[gapSerie] = std::max(found.value(gapSerie), gap.captured(2).toLongLong() + 1);
            }
        }
    }
    return floors.value(seen).value(serie, 1);
}

// The number the next reservation of `serie` takes: a Free one no other operation holds, else one
// past the highest ever used (and past the counter of earlier versions).
qint64 candidateNumber(int serie, const QString &excludeId)
{
    qint64 next = std::max(archiveFloor(serie),
                           nfce::NoteNumbering(StorageService::storage()).next(serie));
    std::set<qint64> held;
    std::set<qint64> freed;
    for (const FiscalOperation &other : FiscalJournal::all()) {
        if (!other.isNfce() || other.kind != Kind::Emission || other.id == excludeId
            || other.serie() != serie || other.number() <= 0)
            continue;
        next = std::max(next, other.number() + 1);
        if (other.state == State::Refused && other.numberFate == Fate::Free)
            freed.insert(other.number());
        else
            held.insert(other.number());
    }
    for (const qint64 number : handedOut().value(serie)) {
        held.insert(number);
        next = std::max(next, number + 1);
    }
    for (const qint64 number : freed) {
        if (!held.contains(number))
            return number;
    }
    return next;
}

int tpAmbOf(const Unit &unit)
{
    return unit.envId == 1 ? 1 : 2;
}

std::optional<nfce::A1Certificate> installedCertificate()
{
    try {
        return nfce::CertificateStore::installed(StorageService::storage());
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the installed certificate cannot be read:" << e.what();
    }
    return std::nullopt;
}

// dhEmi: now, to the second, with this computer's UTC offset.
QDateTime issueTime()
{
    const QDateTime now = QDateTime::currentDateTime();
    QDateTime at = now.toOffsetFromUtc(now.offsetFromUtc());
    at.setTime(QTime(at.time().hour(), at.time().minute(), at.time().second()));
    return at;
}

const QString kServerNotTrusted
        = u"Erro. O certificado do servidor da SEFAZ não confere: nada foi enviado. Confira o "
          "endereço (sefaz-url) e os certificados confiáveis (sefaz-ca)."_s;

QString stateWords(const SefazResult &result)
{
    return QString::number(result.answer.cStat) + u" - "_s + result.answer.xMotivo.left(255);
}

// The state holds the note: its nfeProc becomes the operation's authorised document.
void adopt(FiscalOperation &op, const SefazResult &result)
{
    op.authorisedDocument = result.nfeProc;
    op.rawAnswer = result.answer.protNFe;
    op.state = State::Authorised;
    op.numberFate = Fate::InUse;
    const QDateTime received = QDateTime::fromString(result.answer.dhRecbto, Qt::ISODate);
    op.authorisedAt = received.isValid() ? received.toUTC() : QDateTime::currentDateTimeUtc();
    op.lastError.clear();
}

// Whether the state certainly does not hold a note whose authorisation ended Unavailable: it was
// never reached or said it was down (no query was needed), or the query found nothing.
bool certainlyNotHeld(const SefazResult &result)
{
    if (!result.queried)
        return true;
    return result.transport == SefazTransport::Answered && result.answer.cStat == 217;
}

QString gapArchiveName(const FiscalOperation &op)
{
    return u"gap_sale_"_s + QString::number(op.saleId) + u"_nfce_"_s + op.accessKey + u".xml"_s;
}

// The archive's record of a gap: the numbers a new store reads from the archive (archiveFloor)
// include it, so that it is never handed out again even when this store is lost. Never over an
// existing record; false when it could not be written (the next walk tries again).
bool recordGap(const FiscalOperation &op)
{
    if (op.accessKey.size() != 44)
        return false;
    const QString name = gapArchiveName(op);
    if (QFile::exists(IoService::_localPath() + u'/' + name))
        return true;
    pugi::xml_document xml;
    pugi::xml_node gap = xml.append_child("saltoNumeracao");
    gap.append_attribute("versao") = "1";
    const auto add = [&gap](const char *tag, const QString &value) {
        gap.append_child(tag).text() = value.toStdString().c_str();
    };
    add("chNFe", op.accessKey);
    add("serie", op.invoiceSerie);
    add("nNF", op.invoiceNumber);
    add("idVenda", QString::number(op.saleId));
    add("motivo", op.lastError);
    add("dhRegistro", QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    std::ostringstream out;
    xml.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    if (!IoService::write(name, QByteArray::fromStdString(out.str()))) {
        qWarning().noquote() << "balcor: the gap of number" << op.invoiceNumber
                             << "could not be recorded in the archive";
        return false;
    }
    return true;
}

// Saves the operation; a number it leaves for good as a gap gets its archive record at once.
QCoro::Task<> saveRecordingGap(FiscalOperation &op)
{
    co_await FiscalJournal::save(op);
    if (op.numberFate == FiscalOperation::NumberFate::Gap) {
        crashPoint("nfce:salto-gravado");
        recordGap(op);
    }
}

// Refusals after which the number is taken by a denied note: neither reused nor voided.
bool denied(int cStat)
{
    return cStat == 110 || cStat == 205 || cStat == 301 || cStat == 302 || cStat == 303;
}

// Builds and signs the note off the user-interface thread (a long sale takes a while).
QCoro::Task<nfce::IssuedNote> issueNote(Sale sale, Unit unit, ProductList catalogue,
                                        nfce::A1Certificate certificate, nfce::NoteRequest request)
{
    const Settings settings = Settings::current();
    std::function<nfce::IssuedNote()> work = [sale, unit, catalogue, certificate, request,
                                              settings]() mutable {
        return nfce::NoteIssuer::issue(sale, unit, catalogue, settings, request, certificate);
    };
    auto future = startOffThread(std::move(work));
    co_return takeResult(co_await future);
}

// The client of the state's services for `unit`; nothing when the connection's settings cannot
// be read (a missing or unreadable sefaz-ca), and then `problem` says so for the clerk.
std::unique_ptr<nfce::SefazClient> clientFor(const nfce::A1Certificate &certificate,
                                             const Unit &unit, QString *problem)
{
    try {
        return std::make_unique<nfce::SefazClient>(
                certificate, nfce::SefazEndpoint::fromSettings(Settings::current(), tpAmbOf(unit)));
    } catch (const std::exception &e) {
        *problem = u"Erro. A conexão com a SEFAZ não pôde ser preparada ("_s
                + QString::fromUtf8(e.what()).left(300) + u"); verifique a configuração."_s;
    }
    return nullptr;
}

// Builds the sale's note under a number of no consequence, off the user-interface thread: what
// the note builder refuses (an amount past the schema's 13 integer digits, a product without
// its codes) is refused before a number is reserved. Returns why, empty when it builds.
QCoro::Task<QString> trialBuild(const FiscalJournal::NfceInput &input, const Unit &unit, int serie)
{
    const Settings settings = Settings::current();
    std::function<QString()> work
            = [sale = input.sale, unit, catalogue = input.catalogue, settings, serie]() mutable {
                  nfce::NoteRequest request;
                  request.serie = serie;
                  request.number = 1;
                  request.cNF = nfce::NoteNumbering::randomCode(request.number);
                  request.issuedAt = issueTime();
                  try {
                      nfce::NoteBuilder::build(sale, unit, catalogue, settings, request);
                  } catch (const std::exception &e) {
                      return QString::fromUtf8(e.what());
                  }
                  return QString();
              };
    auto future = startOffThread(std::move(work));
    co_return takeResult(co_await future);
}

// Builds and signs the note of the number `op` reserved, online or offline. When it cannot be
// built nothing has left the program: `op` ends refused, written, and its number goes to the next
// note; the note returned is then empty.
QCoro::Task<nfce::IssuedNote> issueReserved(FiscalOperation &op,
                                            const FiscalJournal::NfceInput &input, Unit unit,
                                            int serie, bool offline)
{
    nfce::NoteRequest request;
    request.serie = serie;
    request.number = op.number();
    request.cNF = nfce::NoteNumbering::randomCode(request.number);
    request.issuedAt = issueTime();
    if (offline)
        request.contingency = nfce::Contingency {request.issuedAt.addSecs(-1), kContingencyReason};
    nfce::IssuedNote note;
    QString problem;
    try {
        note = co_await issueNote(input.sale, unit, input.catalogue, input.certificate, request);
    } catch (const std::exception &e) {
        problem = QString::fromUtf8(e.what());
    }
    if (note.xml.isEmpty()) {
        op.state = State::Refused;
        op.numberFate = Fate::Free;
        op.lastError = (offline ? u"Erro. A NFC-e em contingência não pôde ser gerada: "_s
                                : u"Erro. A NFC-e não pôde ser gerada: "_s)
                + problem;
        co_await FiscalJournal::save(op);
    }
    co_return note;
}

} // namespace

qint64 FiscalJournal::nextNumber(int serie)
{
    return candidateNumber(serie, {});
}

QCoro::Task<> FiscalJournal::reserveNumber(FiscalOperation &op, int serie)
{
    if (serie < 0 || serie > 999)
        throw nfce::NoteError(u"nfce-serie"_s, u"série fora de 0 a 999"_s);
    const qint64 number = candidateNumber(serie, op.id);
    if (number > 999999999)
        throw nfce::NoteError(u"nfce-serie"_s, u"a série esgotou seus números"_s);
    op.type = FiscalOperation::Document::Nfce;
    op.invoiceSerie = QString::number(serie);
    op.invoiceNumber = QString::number(number);
    op.numberFate = Fate::InUse;
    // Until the journal shows the entry, this keeps a reservation running meanwhile off it.
    handedOut()[serie].insert(number);
    try {
        co_await save(op);
    } catch (...) {
        // Not on disk: nobody holds the number.
        handedOut()[serie].remove(number);
        throw;
    }
    handedOut()[serie].remove(number);
    // The counter of earlier versions stays readable (the journal is the authority now).
    LocalStore &store = StorageService::storage();
    const QString key = nfce::NoteNumbering::storeKey(serie);
    if (nfce::NoteNumbering(store).next(serie) <= number)
        store.put(key, StoreValue::integer(number + 1));
}

QCoro::Task<FiscalOperation> FiscalJournal::performNfce(FiscalOperation op, Unit unit,
                                                        NfceInput input)
{
    op.type = FiscalOperation::Document::Nfce;
    op.kind = Kind::Emission;
    op.tpEmis = 1;
    const int serie = Settings::current().nfceSerie;
    std::optional<RunningMark> running;
    running.emplace(op.id);

    // A regime this version does not emit spends no number.
    if (op.lastError = nfce::regimeRefusal(unit, Settings::current()); !op.lastError.isEmpty())
        co_return op;
    // What can fail without the state (the connection's settings, a sale no note can carry)
    // fails before a number is taken: nothing is written, nothing is sent.
    QString unprepared;
    const std::unique_ptr<nfce::SefazClient> client
            = clientFor(input.certificate, unit, &unprepared);
    if (!client) {
        op.state = State::Refused;
        op.lastError = unprepared + u" Nenhuma NFC-e foi emitida."_s;
        co_return op;
    }
    if (const QString problem = co_await trialBuild(input, unit, serie); !problem.isEmpty()) {
        op.state = State::Refused;
        op.lastError = u"Erro. A NFC-e não pôde ser gerada: "_s + problem;
        co_return op;
    }

    // The number first, on disk: whatever happens next, it is never handed out again.
    co_await reserveNumber(op, serie);
    crashPoint("nfce:numero-reservado");
    co_await holdPoint("nfce:numero-reservado");

    const nfce::IssuedNote note = co_await issueReserved(op, input, unit, serie, false);
    if (note.xml.isEmpty())
        co_return op;
    op.document = QString::fromUtf8(note.xml);
    op.accessKey = note.accessKey;
    co_await save(op);
    crashPoint("nfce:assinada");

    op.state = State::Sent;
    co_await save(op);
    crashPoint("nfce:enviada");
    co_await holdPoint("nfce:enviada");

    const SefazResult result = co_await client->authorise(note.xml);
    crashPoint("nfce:resposta-recebida");
    op.rawAnswer = result.answer.protNFe;

    switch (result.outcome) {
    case SefazOutcome::Authorised:
        if (result.nfeProc.isEmpty()) {
            // The state holds another note under this number (539): only a person can tell
            // which sale it belongs to.
            op.state = State::Unresolved;
            op.lastError = u"A SEFAZ já tem outra NFC-e com o número "_s + op.invoiceNumber
                    + u" (chave "_s + result.answer.chNFe
                    + u"). Chame o suporte antes de emitir esta venda de novo."_s;
        } else {
            adopt(op, result);
        }
        co_await save(op);
        crashPoint("nfce:resposta-gravada");
        co_return op;
    case SefazOutcome::Refused:
        op.state = State::Refused;
        // A note the state read and refused has used its number (a gap: São Paulo does not void
        // it); a batch refused before the note was read has not.
        op.numberFate = denied(result.answer.cStat) ? Fate::InUse
                : result.answer.protNFe.isEmpty()   ? Fate::Free
                                                    : Fate::Gap;
        op.lastError = u"Erro. NFC-e rejeitada pela SEFAZ: "_s + stateWords(result);
        co_await saveRecordingGap(op);
        co_return op;
    case SefazOutcome::BackOff:
        op.state = State::Refused;
        op.numberFate = Fate::Free;
        op.lastError = u"Erro. A SEFAZ pediu para aguardar antes de um novo envio ("_s
                + stateWords(result) + u"); tente novamente em alguns minutos."_s;
        co_await save(op);
        co_return op;
    case SefazOutcome::ServerNotTrusted:
        // Nothing left this PC (the handshake failed), and contingency would not fix a trust
        // that is wrong: the number goes to the next note.
        op.state = State::Refused;
        op.numberFate = Fate::Free;
        op.lastError = kServerNotTrusted;
        co_await save(op);
        co_return op;
    case SefazOutcome::Unavailable:
        break;
    }

    // No communication with the state: the online note is left as the state may hold it, and
    // the sale is issued offline at once under a new number.
    qWarning().noquote() << "balcor: the NFC-e of sale" << op.saleId
                         << "could not be authorised, contingency follows:" << result.detail;
    if (certainlyNotHeld(result)) {
        op.state = State::Refused;
        // Sent as a normal note: never reused, not even offline (a gap, should the state have
        // read it after all).
        op.numberFate = Fate::Gap;
        op.lastError = u"Sem comunicação com a SEFAZ; a venda foi emitida em contingência."_s;
    } else {
        op.lastError = u"A SEFAZ não respondeu; a NFC-e será consultada pela chave."_s;
    }
    co_await saveRecordingGap(op);
    running.reset();

    FiscalOperation offline = start(Kind::Emission, op.saleId, op.unitId);
    offline.type = FiscalOperation::Document::Nfce;
    offline.tpEmis = 9;
    offline.contingencySince = QDateTime::currentDateTimeUtc();
    RunningMark offlineRunning(offline.id);
    co_await reserveNumber(offline, serie);
    crashPoint("nfce:contingencia-numero-reservado");
    const nfce::IssuedNote offlineNote = co_await issueReserved(offline, input, unit, serie, true);
    if (offlineNote.xml.isEmpty())
        co_return offline;
    offline.document = QString::fromUtf8(offlineNote.xml);
    offline.accessKey = offlineNote.accessKey;
    offline.state = State::Queued;
    offline.lastError = u"Emitida em contingência; será transmitida à SEFAZ automaticamente."_s;
    co_await save(offline);
    // Printed next: a second copy first, for a new store should this one be lost.
    archiveOffline(offline);
    crashPoint("nfce:contingencia-emitida");
    co_return offline;
}

namespace {

// The authorisation protocol of an NFC-e, from its protNFe or nfeProc.
QString protocolOf(const QByteArray &document)
{
    return nfce::SefazClient::protocolOf(document);
}

// A cancellation the state registered: its event as the archive keeps it, the state's answer, and
// the state's time of it (never the time it reached us, which may be hours later after a restart).
void takeCancellation(FiscalOperation &op, const SefazResult &registered)
{
    op.authorisedDocument = registered.archive;
    op.rawAnswer = registered.answer.retEvento;
    op.state = State::Authorised;
    const QDateTime at = QDateTime::fromString(registered.answer.dhRecbto, Qt::ISODate);
    op.authorisedAt = at.isValid() ? at.toUTC() : QDateTime::currentDateTimeUtc();
    op.lastError.clear();
}

// Sends a Prepared or Queued cancellation: Sent written first, then the state's word.
QCoro::Task<FiscalOperation> sendCancellation(FiscalOperation op, Unit unit, QString nProt,
                                              nfce::A1Certificate certificate)
{
    // The connection's settings are read before Sent is written: a bad one sends nothing.
    QString unprepared;
    const std::unique_ptr<nfce::SefazClient> client = clientFor(certificate, unit, &unprepared);
    if (!client) {
        op.state = State::Refused;
        op.lastError = unprepared + u" O cupom não foi cancelado."_s;
        co_await FiscalJournal::save(op);
        co_return op;
    }
    op.state = State::Sent;
    co_await FiscalJournal::save(op);
    crashPoint("nfce:cancelamento-enviado");
    SefazResult result;
    QString problem;
    try {
        result = co_await client->cancel(op.accessKey, nProt, op.reason);
    } catch (const std::exception &e) {
        // Refused by the client before anything left.
        problem = QString::fromUtf8(e.what());
    }
    crashPoint("nfce:cancelamento-resposta-recebida");
    if (!problem.isEmpty()) {
        op.state = State::Refused;
        op.lastError = u"Erro. O cancelamento não pôde ser enviado: "_s + problem;
    } else if (result.outcome == SefazOutcome::Authorised) {
        takeCancellation(op, result);
    } else if (result.outcome == SefazOutcome::Unavailable && result.queried
               && result.transport != SefazTransport::Answered) {
        op.lastError = u"A SEFAZ não respondeu ao cancelamento; ele será consultado."_s;
    } else {
        op.state = State::Refused;
        op.lastError = result.outcome == SefazOutcome::Refused
                ? u"Erro. A SEFAZ recusou o cancelamento: "_s + stateWords(result)
                : result.outcome == SefazOutcome::ServerNotTrusted
                ? kServerNotTrusted
                : u"Erro. Sem comunicação com a SEFAZ; o cupom não foi cancelado. Tente de novo."_s;
    }
    co_await FiscalJournal::save(op);
    crashPoint("nfce:cancelamento-respondido");
    co_return op;
}

// The emission of the key among the sale's operations.
std::optional<FiscalOperation> emissionOf(const FiscalOperation &cancellation)
{
    for (const FiscalOperation &other : FiscalJournal::ofSale(cancellation.saleId)) {
        if (other.kind == Kind::Emission && other.accessKey == cancellation.accessKey)
            return other;
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<FiscalOperation> FiscalJournal::walkNfce(FiscalOperation op, Unit unit,
                                                     int *stateStatus)
{
    if (op.state != State::Sent && op.state != State::Queued)
        co_return op;
    const std::optional<nfce::A1Certificate> certificate = installedCertificate();
    if (!certificate)
        co_return op;
    nfce::SefazClient client(*certificate,
                             nfce::SefazEndpoint::fromSettings(Settings::current(), tpAmbOf(unit)));
    if (op.kind == Kind::Cancellation) {
        const std::optional<FiscalOperation> emission = emissionOf(op);
        if (op.state == State::Queued) {
            // After the offline note it cancels, never before.
            if (!emission
                || (emission->state != State::Authorised && emission->state != State::Reported))
                co_return op;
            op = co_await sendCancellation(op, unit, protocolOf(emission->rawAnswer), *certificate);
            co_return op;
        }
        const SefazResult result = co_await client.consult(op.accessKey);
        if (result.transport != SefazTransport::Answered)
            co_return op;
        // Adopted only when the state registered this very event for this note.
        SefazResult adopted;
        if (nfce::SefazClient::adoptEvent(&adopted, result.answer, "110111", op.accessKey)) {
            takeCancellation(op, adopted);
            co_await save(op);
            co_return op;
        }
        if (result.answer.cStat == 100) {
            // The state has the note and no cancellation: nothing happened, it may be tried again.
            op.state = State::Refused;
            op.lastError = u"A SEFAZ não recebeu o cancelamento; ele pode ser feito de novo."_s;
            co_await save(op);
        }
        co_return op;
    }
    const QByteArray note = op.document.toUtf8();
    const bool offline = op.tpEmis == 9;
    if (offline && op.state == State::Queued)
        archiveOffline(op); // in case the program ended between the queueing and its archive

    if (op.state == State::Sent) {
        const SefazResult result = co_await client.consult(op.accessKey, note);
        if (result.outcome == SefazOutcome::Authorised && !result.nfeProc.isEmpty()) {
            adopt(op, result);
            // An online note whose answer never came, while an offline one covered the sale:
            // the sale now has two notes, and the online one must be cancelled by substitution.
            if (!offline) {
                for (const FiscalOperation &other : ofSale(op.saleId)) {
                    if (other.id != op.id && other.isNfce() && other.tpEmis == 9
                        && other.kind == Kind::Emission && other.state != State::Refused) {
                        op.substituteKey = other.accessKey;
                        op.state = State::Unresolved;
                        archive(op);
                        op.lastError = u"A NFC-e "_s + op.accessKey
                                + u" foi autorizada depois que a venda foi emitida em contingência "
                                  u"(chave "_s
                                + other.accessKey
                                + u"); ela deve ser cancelada por substituição. Chame o suporte."_s;
                        break;
                    }
                }
            }
            co_await save(op);
            co_return op;
        }
        if (result.outcome == SefazOutcome::Refused && denied(result.answer.cStat)) {
            // The state holds the note denied: its number is used, and it is never authorised.
            op.state = State::Refused;
            op.numberFate = Fate::InUse;
            op.lastError = u"Erro. NFC-e rejeitada pela SEFAZ: "_s + stateWords(result);
            co_await save(op);
            co_return op;
        }
        if (result.transport != SefazTransport::Answered || result.answer.cStat != 217)
            co_return op;
        // The state never got it.
        if (!offline) {
            op.state = State::Refused;
            op.numberFate = Fate::Gap;
            op.lastError = u"A SEFAZ não recebeu a NFC-e; a venda pode ser emitida de novo."_s;
            co_await save(op);
            recordGap(op);
            co_return op;
        }
        // An offline note goes back to the queue, and out again in this walk.
        op.state = State::Queued;
        co_await save(op);
        *stateStatus = 1;
    }

    // Queued: transmitted once the state says it is in operation, asked once per walk.
    if (*stateStatus < 0) {
        const SefazResult status = co_await client.status();
        *stateStatus = status.outcome == SefazOutcome::Authorised ? 1 : 0;
    }
    if (*stateStatus != 1)
        co_return op;
    op.state = State::Sent;
    co_await save(op);
    crashPoint("nfce:transmissao-enviada");
    const SefazResult result = co_await client.authorise(note);
    switch (result.outcome) {
    case SefazOutcome::Authorised:
        if (result.nfeProc.isEmpty()) {
            op.state = State::Unresolved;
            op.lastError = u"A SEFAZ já tem outra NFC-e com o número "_s + op.invoiceNumber
                    + u" (chave "_s + result.answer.chNFe + u"). Chame o suporte."_s;
        } else {
            adopt(op, result);
        }
        break;
    case SefazOutcome::Refused:
        // Nothing is dropped: the note stays for a person, with the state's reason.
        op.state = State::Unresolved;
        op.lastError = u"NFC-e emitida em contingência rejeitada pela SEFAZ: "_s
                + stateWords(result) + u". Chame o suporte com a chave "_s + op.accessKey + u"."_s;
        break;
    case SefazOutcome::BackOff:
        op.state = State::Queued;
        *stateStatus = 0;
        break;
    case SefazOutcome::ServerNotTrusted:
        op.state = State::Queued;
        op.lastError = kServerNotTrusted;
        *stateStatus = 0;
        break;
    case SefazOutcome::Unavailable:
        *stateStatus = 0;
        if (certainlyNotHeld(result))
            op.state = State::Queued;
        break;
    }
    co_await save(op);
    co_return op;
}

bool FiscalJournal::isNfceDocument(const Sale &sale)
{
    const QString document = sale.authorizationXml.value_or(QString());
    return document.contains(u"<nfeProc"_s) || document.contains(u"<NFe "_s)
            || document.contains(u"<NFe>"_s);
}

QCoro::Task<FiscalOperation> FiscalJournal::cancelNfce(FiscalOperation op, Unit unit)
{
    op.type = FiscalOperation::Document::Nfce;
    op.kind = Kind::Cancellation;
    RunningMark running(op.id);
    const std::optional<FiscalOperation> emission = emissionOf(op);
    // An offline note the state does not hold yet: cancelled after its authorisation, in order.
    if (emission && emission->tpEmis == 9
        && (emission->state == State::Queued || emission->state == State::Sent)) {
        op.state = State::Queued;
        op.lastError = u"Será cancelada depois que a NFC-e em contingência for autorizada."_s;
        co_await save(op);
        co_return op;
    }
    QString nProt = emission ? protocolOf(emission->rawAnswer) : QString();
    if (nProt.isEmpty())
        nProt = protocolOf(op.document.toUtf8());
    co_await save(op);
    crashPoint("nfce:cancelamento-preparado");
    co_await holdPoint("nfce:cancelamento-preparado");
    const std::optional<nfce::A1Certificate> certificate = installedCertificate();
    if (!certificate) {
        op.state = State::Refused;
        op.lastError = u"Erro. Nenhum certificado digital A1 instalado; o cupom não foi "
                       u"cancelado."_s;
        co_await save(op);
        co_return op;
    }
    op = co_await sendCancellation(op, unit, nProt, *certificate);
    co_return op;
}

QCoro::Task<FiscalOperation> FiscalJournal::substitute(FiscalOperation op, Unit unit)
{
    if (op.state != State::Unresolved || op.substituteKey.isEmpty() || !op.isNfce())
        co_return op;
    // The state accepts the substitution only once the offline note is authorised.
    bool substituteHeld = false;
    for (const FiscalOperation &other : ofSale(op.saleId)) {
        if (other.accessKey == op.substituteKey)
            substituteHeld = other.state == State::Authorised || other.state == State::Reported
                    || other.state == State::ReportRefused;
    }
    if (!substituteHeld)
        co_return op;
    const std::optional<nfce::A1Certificate> certificate = installedCertificate();
    if (!certificate)
        co_return op;
    const QString nProt = nfce::SefazClient::protocolOf(op.rawAnswer);
    nfce::SefazClient client(*certificate,
                             nfce::SefazEndpoint::fromSettings(Settings::current(), tpAmbOf(unit)));
    SefazResult result;
    QString problem;
    crashPoint("nfce:substituicao-enviada");
    try {
        result = co_await client.cancelBySubstitution(op.accessKey, nProt, kSubstitutionReason,
                                                      op.substituteKey);
    } catch (const std::exception &e) {
        problem = QString::fromUtf8(e.what());
    }
    crashPoint("nfce:substituicao-resposta-recebida");
    if (!problem.isEmpty()) {
        op.lastError = u"A substituição da NFC-e "_s + op.accessKey + u" não pôde ser pedida: "_s
                + problem + u". Chame o suporte."_s;
        co_await save(op);
        co_return op;
    }
    if (result.outcome == SefazOutcome::Authorised) {
        FiscalOperation event = op;
        event.kind = Kind::Cancellation;
        event.authorisedDocument = result.archive;
        event.archivePath.clear(); // the note's own file is already there
        // A walk that died after archiving the event and before writing the outcome left it
        // there already; the state's copy adopted now is not the same bytes, and the archive
        // keeps one file per event.
        const QString earlier = IoService::_localPath() + u'/' + archiveName(event);
        const QByteArray eventId = "Id=\"ID110112" + op.accessKey.toLatin1() + "01\"";
        QFile file(earlier);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(eventId))
            event.archivePath = earlier;
        archive(event);
        crashPoint("nfce:substituicao-arquivada");
        op.state = State::Substituted;
        op.lastError = u"Cancelada por substituição pela NFC-e "_s + op.substituteKey + u"."_s;
        if (!event.archivePath.isEmpty())
            op.lastError += u" Evento em "_s + event.archivePath + u"."_s;
    } else if (result.outcome == SefazOutcome::Refused) {
        op.lastError = u"A SEFAZ recusou a substituição da NFC-e "_s + op.accessKey + u" ("_s
                + stateWords(result) + u"). Chame o suporte."_s;
    } else {
        co_return op; // the next walk asks again
    }
    co_await save(op);
    co_return op;
}

void FiscalJournal::recordGaps()
{
    const std::vector<FiscalOperation> gaps = select([](const FiscalOperation &op) {
        return op.isNfce() && (op.numberFate == Fate::Gap || op.numberFate == Fate::ToVoid);
    });
    for (const FiscalOperation &copy : gaps) {
        std::optional<FiscalOperation> op = copy;
        if (copy.numberFate == Fate::ToVoid) {
            // Left by an older version to be voided: a gap now, and no request goes to the state.
            op = find(copy.id);
            if (!op || op->updatedAt != copy.updatedAt || journal_detail::isRunning(copy.id))
                continue;
            op->numberFate = Fate::Gap;
            op->lastError = u"Número "_s + op->invoiceNumber + u" da série "_s + op->invoiceSerie
                    + u" não utilizado: a SEFAZ de São Paulo não inutiliza números, e ele não será "
                      u"usado de novo (salto na numeração)."_s;
            write(*op);
        }
        recordGap(*op);
    }
}

std::vector<FiscalJournal::QueuedNote> FiscalJournal::contingencyQueue()
{
    std::vector<QueuedNote> queue;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const FiscalOperation &op : openOperations()) {
        if (!op.isNfce() || op.tpEmis != 9 || op.kind != Kind::Emission
            || (op.state != State::Queued && op.state != State::Sent
                && op.state != State::Unresolved))
            continue;
        QueuedNote note;
        note.operationId = op.id;
        note.saleId = op.saleId;
        note.accessKey = op.accessKey;
        note.number = op.invoiceNumber;
        note.serie = op.invoiceSerie;
        note.issuedAt = op.contingencySince.isValid() ? op.contingencySince : op.createdAt;
        note.ageSeconds = std::max<qint64>(0, note.issuedAt.secsTo(now));
        note.late = note.ageSeconds >= qint64(contingencyWarningHours) * 3600;
        note.rejected = op.state == State::Unresolved;
        note.lastError = op.lastError;
        queue.push_back(std::move(note));
    }
    return queue;
}

std::vector<FiscalOperation> FiscalJournal::gaps()
{
    return select(
            [](const FiscalOperation &op) { return op.isNfce() && op.numberFate == Fate::Gap; });
}

} // namespace balcor
