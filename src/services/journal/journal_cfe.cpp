// The fiscal journal's CF-e steps: the SAT device called with every step written down first,
// what its answer means, and what a call whose answer never came became.

#include "services/journal/fiscal_journal.h"

#include "models/errors.h"
#include "platform/crash_point.h"
#include "platform/local_store.h"
#include "services/journal/hold_point.h"
#include "services/journal/journal_detail.h"
#include "services/nfc_service.h"
#include "services/off_thread.h"
#include "services/sat_call.h"
#include "services/sat_service.h"
#include "services/storage_service.h"
#include "services/text_decoding.h"

#include <QDebug>

#include <pugixml.hpp>

#include <algorithm>
#include <memory>

namespace balcor {

using namespace Qt::StringLiterals;
using State = FiscalOperation::State;
using Kind = FiscalOperation::Kind;
using namespace journal_detail;

namespace {

// An authorised document is far longer; anything this short is not one.
constexpr qsizetype kMinimumAuthorisedDocument = 100;
// Devices answer exactly this in CCCC when they cannot reach the SAT.
const QString kDisconnected = u"SAT Desconectado"_s;
constexpr int kAnswerFields = 12;

} // namespace

// ---- what an answer means --------------------------------------------------------------------

void FiscalJournal::interpret(FiscalOperation &op)
{
    const QString answerText = TextDecoding::fromUtf8OrWindows1252(op.rawAnswer);
    const QStringList fields = answerText.split(u'|', Qt::KeepEmptyParts);
    const auto field = [&](int i) {
        return i < fields.size() ? fields[i] : QString();
    };
    const QString code = field(1).trimmed();
    const bool emission = op.kind == Kind::Emission;
    const QString keyField = keyDigits(field(8));
    const bool authorised = code == (emission ? u"06000"_s : u"07000"_s) || !keyField.isEmpty();

    // Refused only on the device's word: an answer without a code of its own cannot say whether
    // the device authorised something.
    const bool readable = code.size() == 5 && std::all_of(code.begin(), code.end(), [](QChar c) {
                              return c >= u'0' && c <= u'9';
                          });
    if (!authorised && !readable) {
        op.state = State::Unresolved;
        op.lastError = u"A resposta do SAT não pôde ser lida; não se sabe se "_s
                + (emission ? u"o cupom foi autorizado"_s : u"o cupom foi cancelado"_s)
                + u". Chame o suporte."_s;
        return;
    }
    if (!authorised) {
        op.state = State::Refused;
        if (field(2) == kDisconnected) {
            op.lastError = u"SAT não está conectado."_s;
            return;
        }
        SatAnswer answer;
        try {
            answer = SatService::splitAnswer(fields.mid(0, kAnswerFields).join(u'|'));
        } catch (const std::exception &) { }
        op.lastError = SatCall::refusalText(answer);
        return;
    }

    // Authorised, whatever follows: from here on the operation can only end archived and
    // reported, or waiting for a person.
    op.authorisedAt = QDateTime::currentDateTimeUtc();
    const QString base64 = field(6).trimmed();
    QString problem;
    if (base64.size() <= kMinimumAuthorisedDocument) {
        problem = u"o SAT não devolveu o documento autorizado"_s;
    } else if (emission) {
        try {
            const CfeInfo info = NfcService::getInfo(base64);
            op.authorisedDocument = info.bytes;
            op.invoiceNumber = info.invoiceNumber;
            op.invoiceSerie = info.invoiceSerie;
            QString key = keyField;
            if (key.isEmpty())
                key = keyDigits(NfcService::accessKeyOf(info.xml).value_or(QString()));
            op.accessKey = key;
            if (key.isEmpty())
                problem = u"o SAT não informou a chave de acesso"_s;
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: the authorised CF-e of sale" << op.saleId
                                 << "could not be read:" << e.what();
            op.accessKey = keyField;
            problem = u"o documento autorizado não pôde ser lido"_s;
        }
    } else {
        try {
            const QByteArray document = TextDecoding::fromBase64(base64);
            pugi::xml_document xml;
            if (!xml.load_buffer(document.constData(), size_t(document.size()))
                || !xml.child("CFeCanc"))
                throw FormatError("not a CFeCanc document");
            op.authorisedDocument = document;
            op.cancelKey = keyField;
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: the cancellation document of sale" << op.saleId
                                 << "could not be read:" << e.what();
            problem = u"o documento de cancelamento não pôde ser lido"_s;
        }
    }
    if (!problem.isEmpty()) {
        op.state = State::Unresolved;
        op.lastError = (emission ? u"O SAT autorizou o cupom, mas "_s
                                 : u"O SAT cancelou o cupom, mas "_s)
                + problem + u". Chame o suporte"_s
                + (op.accessKey.isEmpty() ? QString() : u" com a chave "_s + op.accessKey) + u"."_s;
        return;
    }
    op.state = State::Authorised;
    op.lastError.clear();
}

QString FiscalJournal::refusalNotice(const FiscalOperation &op)
{
    return op.lastError.isEmpty() ? u"Erro no SAT."_s : op.lastError;
}

// ---- the device's word on a call -------------------------------------------------------------

QCoro::Task<FiscalOperation> FiscalJournal::perform(FiscalOperation op, Unit unit)
{
    const bool emission = op.kind == Kind::Emission;
    const QString library = SatService::libraryPathFor(unit);
    const QString activationCode = unit.satActivationCode.value_or(u"null"_s);
    std::function<void(FiscalOperation &)> write = writer();
    // Until this returns: the answer is read and written below, after the device thread is done,
    // and a walk in between would read it (and report it) a second time.
    RunningMark running(op.id);
    // Everything up to the written answer happens on the device thread, in this order, so that a
    // crash between any two steps leaves the journal saying exactly how far it got.
    std::function<FiscalOperation()> job = [op, unit, library, activationCode, write,
                                            emission]() mutable {
        write(op);
        crashPoint(emission ? "emissao:preparada" : "cancelamento:preparado");
        std::unique_ptr<SatService> sat;
        try {
            sat = std::make_unique<SatService>(unit, library);
        } catch (const std::exception &e) {
            op.state = State::Refused;
            op.lastError = SatCall::noticeFor(e);
            write(op);
            return op;
        }
        op.state = State::Sent;
        write(op);
        crashPoint(emission ? "emissao:enviada" : "cancelamento:enviado");
        QByteArray raw;
        try {
            raw = emission ? sat->sendSaleRaw(op.session, activationCode, op.document)
                           : sat->cancelRaw(op.session, activationCode, op.accessKey, op.document);
        } catch (const SatError &e) {
            // A function the library lacks was never called; a null answer may hide a call the
            // device carried out, which only the device can tell.
            op.lastError = SatCall::noticeFor(e);
            if (e.reason() == SatError::Reason::MissingFunction)
                op.state = State::Refused;
            write(op);
            return op;
        }
        crashPoint(emission ? "emissao:resposta-recebida" : "cancelamento:resposta-recebida");
        op.rawAnswer = raw;
        op.state = State::Answered;
        try {
            write(op);
        } catch (const std::exception &e) {
            // The device has acted: go on with what is in hand; the next writes try again.
            qWarning().noquote() << "balcor: the answer for sale" << op.saleId
                                 << "could not be written to the journal:" << e.what();
        }
        crashPoint(emission ? "emissao:resposta-gravada" : "cancelamento:resposta-gravada");
        return op;
    };
    try {
        auto future = startOffThread(std::move(job), SatCall::deviceThread());
        op = takeResult(co_await future);
    } catch (...) {
        Q_EMIT instance().changed();
        throw;
    }
    co_await holdPoint(emission ? "emissao:resposta-gravada" : "cancelamento:resposta-gravada");
    if (op.state == State::Answered) {
        interpret(op);
        co_await save(op);
    }
    if (op.state == State::Sent || op.state == State::Unresolved)
        op = co_await recover(op, unit);
    Q_EMIT instance().changed();
    co_return op;
}

QCoro::Task<FiscalOperation> FiscalJournal::recover(FiscalOperation op, Unit unit)
{
    if (op.state != State::Sent && op.state != State::Unresolved)
        co_return op;
    const State before = op.state;
    const QString library = SatService::libraryPathFor(unit);
    const QString activationCode = unit.satActivationCode.value_or(u"null"_s);
    const int querying = SatService::recordSessionNumber();
    std::function<void()> flushStore = StorageService::storage().flusher();
    std::function<QByteArray()> call
            = [unit, library, activationCode, querying, queried = op.session, flushStore] {
                  // The new session number on disk before the device sees it.
                  flushStore();
                  const SatService sat(unit, library);
                  return sat.consultarNumeroSessao(querying, activationCode, queried);
              };
    QByteArray raw;
    try {
        auto future = startOffThread(std::move(call), SatCall::deviceThread());
        raw = takeResult(co_await future);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: session" << op.session << "of sale" << op.saleId
                             << "could not be asked of the SAT:" << e.what();
        co_return op;
    }
    const QStringList fields = TextDecoding::fromUtf8OrWindows1252(raw).split(u'|');
    const QString code = fields.value(1).trimmed();
    if (code == QLatin1String(SatService::sessionNotFound)) {
        if (before == State::Sent) {
            op.state = State::Refused;
            op.lastError = u"O SAT não recebeu a operação; ela pode ser feita de novo."_s;
            co_await save(op);
        }
        co_return op;
    }
    // The device's own failures (its 11xxx codes, busy, disconnected) leave the operation as it
    // was, for the next walk.
    if (code.startsWith(u"11"_s) || code.endsWith(u"098"_s) || fields.value(2) == kDisconnected)
        co_return op;
    FiscalOperation recovered = op;
    recovered.rawAnswer = raw;
    recovered.state = State::Answered;
    interpret(recovered);
    // An answer already written is replaced only by one that can be used.
    if (before == State::Unresolved && recovered.state == State::Unresolved)
        co_return op;
    co_await save(recovered);
    co_return recovered;
}

} // namespace balcor
