// Sale::cancel: the record's one operation that reaches the SAT device, the archive and the
// back office, kept here among the services it calls.

#include "models/sale.h"

#include "models/store_value.h"
#include "models/unit.h"
#include "platform/local_store.h"
#include "services/journal/fiscal_journal.h"
#include "services/nfc_service.h"
#include "services/sat_call.h"
#include "services/sat_service.h"
#include "services/storage_service.h"
#include "services/text_decoding.h"

#include <QDebug>

#include <memory>

namespace balcor {

using namespace Qt::StringLiterals;

QCoro::Task<> Sale::cancel(QString reasonText)
{
    QString notice;
    std::string detail;
    try {
        if (!accessKey || accessKey->isEmpty())
            throw SatError(SatError::Reason::NoAccessKey,
                           u"the sale to cancel has no access key"_s);
        const StoreValue unitValue = StorageService::storage().get(QString(StoreKey::unit));
        if (unitValue.isNothing() || !unitValue.asRecord<Unit>())
            throw SatError(SatError::Reason::NoUnit,
                           u"no signed-in unit in the local store (key \"unit\")"_s);
        const Unit unit = *unitValue.asRecord<Unit>();
        const qint64 saleId = id.value_or(0);
        // The document's authority (the device or the state) cancelled it: only now does the
        // sale show it. Nobody waits for the report: the journal keeps trying until the back
        // office learns of it.
        auto takeCancellation = [this](const FiscalOperation &op) {
            const SalePtr cancelled = FiscalJournal::reportedSale(op);
            reason = cancelled->reason;
            canceledAt = cancelled->canceledAt;
            cancelXml = cancelled->cancelXml;
            FiscalJournal::report(op, false);
        };
        for (const FiscalOperation &earlier : FiscalJournal::ofSale(saleId)) {
            if (earlier.kind == FiscalOperation::Kind::Cancellation
                && earlier.state != FiscalOperation::State::Refused)
                throw FiscalError(u"Erro. O cancelamento deste cupom já foi feito ou está em "
                                  u"andamento."_s,
                                  "a cancellation of this sale is already in the journal");
        }

        // An NFC-e is cancelled at the state, never by the SAT device.
        if (FiscalJournal::isNfceDocument(*this)) {
            FiscalOperation op = FiscalJournal::start(FiscalOperation::Kind::Cancellation, saleId,
                                                      unit.id.value_or(0));
            op.accessKey = *accessKey;
            op.reason = reasonText;
            op.document = authorizationXml.value_or(QString());
            const QString operationId = op.id;
            try {
                op = co_await FiscalJournal::cancelNfce(std::move(op), unit);
            } catch (const StoreError &e) {
                throw FiscalError(FiscalJournal::wentOut(operationId)
                                          ? u"Erro. O cancelamento foi enviado à SEFAZ, mas o que "
                                            u"veio depois não pôde ser registrado no disco. A "
                                            u"operação será conferida com a SEFAZ "
                                            u"automaticamente; verifique o espaço em disco."_s
                                          : u"Erro. Não foi possível registrar a operação fiscal "
                                            u"no disco; nada foi enviado à SEFAZ."_s,
                                  e.what());
            }
            switch (op.state) {
            case FiscalOperation::State::Authorised:
                takeCancellation(op);
                co_return;
            case FiscalOperation::State::Queued:
                // Written down: it goes to the state right after the offline note.
                reason = op.reason;
                canceledAt = DateTime::nowLocal();
                co_return;
            case FiscalOperation::State::Sent:
                throw FiscalError(u"Erro: a SEFAZ não respondeu ao cancelamento. A operação está "
                                  u"registrada e será recuperada automaticamente."_s,
                                  "no answer from the state");
            default:
                throw FiscalError(op.lastError.isEmpty() ? u"Erro. O cupom não foi cancelado."_s
                                                         : op.lastError,
                                  "the state refused the cancellation");
            }
        }

        FiscalOperation op = FiscalJournal::start(FiscalOperation::Kind::Cancellation, saleId,
                                                  unit.id.value_or(0));
        op.accessKey = *accessKey;
        op.reason = reasonText;
        op.document = NfcService::cancelXml(*accessKey);
        op.session = SatService::recordSessionNumber();
        const QString operationId = op.id;
        try {
            op = co_await FiscalJournal::perform(std::move(op), unit);
        } catch (const StoreError &e) {
            throw FiscalError(FiscalJournal::wentOut(operationId)
                                      ? u"Erro. O cancelamento foi enviado ao SAT, mas a resposta "
                                        u"não pôde ser registrada no disco. A operação será "
                                        u"conferida com o SAT automaticamente; verifique o espaço "
                                        u"em disco."_s
                                      : u"Erro. Não foi possível registrar a operação fiscal no "
                                        u"disco; nada foi enviado ao SAT."_s,
                              e.what());
        }

        switch (op.state) {
        case FiscalOperation::State::Authorised:
            // A cancellation that failed leaves the sale as it was.
            takeCancellation(op);
            co_return;
        case FiscalOperation::State::Unresolved:
            // The device did cancel: the sale shows it, and no second cancellation is offered.
            reason = op.reason;
            canceledAt = DateTime::nowLocal();
            cancelXml.reset();
            throw FiscalError(op.lastError, "the cancellation's answer cannot be used");
        case FiscalOperation::State::Sent:
            throw FiscalError(u"Erro no SAT: o SAT não devolveu resposta. A operação está "
                              u"registrada e será recuperada automaticamente."_s,
                              "no answer from the device");
        default:
            throw FiscalError(FiscalJournal::refusalNotice(op),
                              "the device refused the cancellation: "
                                      + TextDecoding::fromUtf8OrWindows1252(op.rawAnswer)
                                                .left(300)
                                                .toStdString());
        }
    } catch (const std::exception &e) {
        notice = SatCall::noticeFor(e);
        detail = e.what();
    } catch (...) {
        notice = u"Erro inesperado."_s;
        detail = "unknown failure";
    }
    throw FiscalError(notice, "Erro no cancelamento da ultima venda\n" + detail);
}

} // namespace balcor
