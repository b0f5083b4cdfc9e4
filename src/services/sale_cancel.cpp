// Sale::cancel: the record's one operation that reaches the SAT device, the archive and the
// back office, kept here among the services it calls.

#include "models/sale.h"

#include "platform/local_store.h"
#include "services/api_service.h"
#include "services/io_service.h"
#include "services/nfc_service.h"
#include "services/pending_reports.h"
#include "services/sat_call.h"
#include "services/sat_service.h"
#include "services/storage_service.h"
#include "services/text_decoding.h"

#include <cstdio>
#include <memory>

namespace balcor {

using namespace Qt::StringLiterals;

namespace {

// Nobody waits for the report: the device has cancelled the CF-e whatever the back office says.
QCoro::Task<> reportCancellation(SalePtr sale)
{
    bool taken = false;
    try {
        taken = co_await ApiService::cancelSale(sale);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "balcor: the cancellation of sale %lld was not reported: %s\n",
                     static_cast<long long>(sale->id.value_or(0)), e.what());
    } catch (...) {
        std::fprintf(stderr, "balcor: the cancellation of sale %lld was not reported\n",
                     static_cast<long long>(sale->id.value_or(0)));
    }
    if (taken) {
        PendingReports::retry();
    } else {
        // The device has cancelled the CF-e: the back office must learn of it sooner or later.
        PendingReports::keepCancellation(*sale);
    }
}

} // namespace

QCoro::Task<> Sale::cancel(QString reasonText)
{
    reason = std::move(reasonText);
    canceledAt = DateTime::nowLocal();
    cancelXml = QString();

    QString notice;
    std::string detail;
    try {
        if (!accessKey || accessKey->isEmpty())
            throw SatError(SatError::Reason::NoAccessKey,
                           u"the sale to cancel has no access key"_s);
        const QString key = *accessKey;
        // The store is read here, on this thread; only the device call goes to the device thread.
        auto sat = std::make_shared<SatService>();
        const QString document = NfcService::cancelXml(key);
        const int session = sat->recordNextSessionNumber();
        std::function<void()> flushStore = StorageService::storage().flusher();
        // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries
        // twice.
        std::function<SatAnswer()> call = [sat, session, key, document, flushStore] {
            // The session number on disk before the device sees it, waited for off the
            // user-interface thread.
            flushStore();
            return sat->CancelarUltimaVenda(session, key, document);
        };
        const SatAnswer answer = co_await SatCall::run(std::move(call));

        cancelXml = answer.find(u"xml");
        if (!cancelXml)
            throw FiscalError(SatCall::refusalText(answer),
                              "the device returned no cancellation document");

        // The device's bytes as they came: the archive is the shop's proof of the cancellation.
        IoService::write(u"cancel_sale_"_s + QString::number(id.value_or(0)) + u"_cfe.xml"_s,
                         TextDecoding::fromBase64(answer.value(u"arquivoCFeBase64")));
        reportCancellation(std::make_shared<Sale>(*this));
        co_return;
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
