// The fiscal flows of the sales screen: emitting a sale's CF-e on the SAT device and cancelling
// it, from the sale details dialog.

#include "controllers/sales_controller.h"

#include "models/store_value.h"
#include "models/unit.h"
#include "platform/local_store.h"
#include "services/api_service.h"
#include "services/io_service.h"
#include "services/nfc_service.h"
#include "services/pending_reports.h"
#include "services/sat_call.h"
#include "services/sat_service.h"
#include "services/storage_service.h"

#include <QDebug>
#include <QPointer>

#include <memory>

namespace balcor {

using namespace Qt::StringLiterals;

namespace {

// An authorised document is far longer; anything this short is not one.
constexpr qsizetype kMinimumAuthorisedDocument = 100;
// Devices answer exactly this in CCCC when they cannot reach the SAT.
const QString kDisconnected = u"SAT Desconectado"_s;

std::optional<Unit> storedUnit()
{
    const StoreValue value = StorageService::storage().get(QString(StoreKey::unit));
    if (value.isNothing() || !value.asRecord<Unit>())
        return std::nullopt;
    return *value.asRecord<Unit>();
}

QString archiveName(qint64 id, const QString &suffix)
{
    return u"sale_"_s + QString::number(id) + suffix;
}

} // namespace

QCoro::Task<> SalesController::emitNfe(Refresh refresh)
{
    if (!selectedSale || !selectedSale->id)
        co_return;
    QPointer<SalesController> self(this);
    Navigation &nav = navigation();
    if (m_emissionRunning) {
        nav.showNotice(u"Aguarde: já há um cupom sendo emitido."_s);
        co_return;
    }
    m_emissionRunning = true;
    const qint64 id = *selectedSale->id;

    refresh([this] { emitting = true; });
    // Every ending clears emitting, so that the action comes back for another attempt; the
    // notice says what went wrong.
    auto stop = [&](const QString &notice) {
        if (!notice.isEmpty())
            nav.showNotice(notice);
        if (!self)
            return;
        m_emissionRunning = false;
        refresh([this] { emitting = false; });
    };

    std::optional<Unit> unit;
    try {
        unit = storedUnit();
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the unit could not be read from the store:" << e.what();
    }
    if (!unit) {
        stop(u"Erro. Nenhuma unidade conectada; entre novamente no sistema."_s);
        co_return;
    }
    if (unit->stateName != u"SP"_s || unit->fiscal == false) {
        stop(u"Erro. Esta unidade não está habilitada para uso de sat."_s);
        co_return;
    }
    if (!unit->fiscal) {
        qWarning().noquote() << "balcor: unit" << unit->id.value_or(0)
                             << "does not say whether it is fiscal";
        stop(u"Erro. O cadastro desta unidade não informa se ela emite cupom fiscal."_s);
        co_return;
    }

    SalePtr sale;
    try {
        sale = co_await ApiService::getSale(id);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: sale" << id
                             << "could not be fetched for emission:" << e.what();
    } catch (...) {
        qWarning().noquote() << "balcor: sale" << id << "could not be fetched for emission";
    }
    if (!self)
        co_return;
    if (!sale) {
        stop(u"Erro. Não foi possível buscar a venda no servidor; tente novamente."_s);
        co_return;
    }

    if (PendingReports::hasEmission(id)) {
        stop(u"Erro. O cupom desta venda já foi emitido e aguarda sincronização com o servidor."_s);
        co_return;
    }

    const QString activationCode = unit->satActivationCode.value_or(u"null"_s);

    // What the device would refuse without saying why, refused here with the reason.
    if (!sale->hasProducts()) {
        stop(u"Erro. A venda não tem produtos; não há cupom fiscal a emitir."_s);
        co_return;
    }
    if (sale->salePayments.empty()) {
        stop(u"Erro. A venda não tem pagamento; o cupom fiscal não pode ser emitido."_s);
        co_return;
    }
    QString document;
    std::shared_ptr<SatService> sat;
    int session = 0;
    std::function<void()> flushStore;
    try {
        document = NfcService::saleXml(*sale);
        sat = std::make_shared<SatService>();
        session = sat->recordNextSessionNumber();
        flushStore = StorageService::storage().flusher();
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the CF-e of sale" << id << "was not sent:" << e.what();
        stop(SatCall::noticeFor(e));
        co_return;
    }

    SatAnswer answer;
    // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
    std::function<SatAnswer()> call = [sat, session, activationCode, document, flushStore] {
        // The session number on disk before the device sees it; waited for here, off the
        // user-interface thread (the store may still be writing a whole catalogue).
        flushStore();
        return sat->enviarDados(session, activationCode, document);
    };
    try {
        answer = co_await SatCall::run(std::move(call));
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the SAT call for sale" << id << "failed:" << e.what();
        stop(SatCall::noticeFor(e));
        co_return;
    }
    // From here on the device may have authorised a CF-e: what follows runs to its end even if
    // the screen has gone, so that the document is archived and reported.

    qInfo().noquote() << "balcor: XML Sat";
    qInfo().noquote() << document;
    qInfo().noquote() << answer.value(u"mensagem");

    if (answer.find(u"CCCC") == kDisconnected) {
        stop(u"SAT não está conectado."_s);
        co_return;
    }
    const std::optional<QString> base64 = answer.find(u"arquivoCFeBase64");
    if (!base64 || base64->size() <= kMinimumAuthorisedDocument) {
        if (answer.value(u"EEEEE") == u"06000"_s)
            stop(u"Erro no SAT: o cupom foi autorizado, mas o SAT não devolveu o documento."_s);
        else
            stop(SatCall::refusalText(answer));
        co_return;
    }

    nav.showNotice(u"Cupom Fiscal Emitido com sucesso"_s);

    CfeInfo info;
    try {
        info = NfcService::getInfo(*base64);
    } catch (const std::exception &e) {
        // Kept as it came, since the device has authorised it.
        IoService::write(archiveName(id, u"_cfe_autorizado.base64"_s), base64->toLatin1());
        qWarning().noquote() << "balcor: the authorised CF-e of sale" << id
                             << "could not be read:" << e.what();
        stop(u"Erro. O SAT emitiu o cupom, mas o documento autorizado não pôde ser lido."_s);
        co_return;
    }
    IoService::write(archiveName(id, u"_cfe.xml"_s), document);
    IoService::write(archiveName(id, u"_cfe_autorizado.xml"_s), info.bytes);

    std::optional<QString> key = answer.find(u"chaveConsulta");
    if (!key || key->size() < 3) {
        // The document names itself: an answer cut short still leaves its key to report.
        key = NfcService::accessKeyOf(info.xml);
        if (key)
            qWarning().noquote() << "balcor: the SAT answer for sale" << id
                                 << "has no access key; the authorised document's is used";
    }
    if (!key || key->size() < 3) {
        qWarning().noquote() << "balcor: the SAT answer for sale" << id << "has no access key";
        stop(u"Erro. O SAT emitiu o cupom, mas não informou a chave de acesso."_s);
        co_return;
    }
    sale->authorizationXml = info.xml;
    sale->invoiceNumber = info.invoiceNumber;
    sale->invoiceSerie = info.invoiceSerie;
    sale->emissionAt = info.emissionAt;
    sale->accessKey = key->mid(3);

    bool synced = false;
    try {
        const Json result = co_await ApiService::postIssueCfe(sale);
        qInfo().noquote() << "balcor: CF-e report answer:" << QString::fromStdString(result.dump());
        const auto found = result.is_object() ? result.find("result") : result.end();
        synced = found != result.end() && found->is_string()
                && found->get<std::string>() == "success";
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the CF-e of sale" << id << "was not reported:" << e.what();
    } catch (...) {
        qWarning().noquote() << "balcor: the CF-e of sale" << id << "was not reported";
    }
    if (synced) {
        nav.showNotice(u"Cupom Fiscal Sincronizado com sucesso"_s);
        // The back office answers again: what it missed before goes now.
        PendingReports::retry();
    } else {
        PendingReports::keepEmission(*sale);
        nav.showNotice(u"Cupom emitido, mas não sincronizado; nova tentativa automática."_s);
    }
    if (!self)
        co_return;
    // The sale now carries its CF-e whether or not the back office has it: the dialog offers
    // printing and cancelling, never a second emission.
    m_emissionRunning = false;
    refresh([this, sale] {
        selectedSale = sale;
        emitting = false;
    });
    try {
        co_await printCfe(sale);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the receipt of sale" << id
                             << "was not printed:" << e.what();
    }
}

QCoro::Task<> SalesController::cancelNfeDialog(SalePtr sale)
{
    if (!sale)
        co_return;
    QPointer<SalesController> self(this);
    Navigation &nav = navigation();
    cancelReasonError = false;
    try {
        co_await nav.showCancelDialog(*this, std::move(sale));
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the cancellation dialog failed:" << e.what();
    }
    if (!self)
        co_return;
    cancelReasonError = false;
}

QCoro::Task<bool> SalesController::confirmCancellation(SalePtr sale, QString reason)
{
    if (!sale || cancelling)
        co_return false;
    QPointer<SalesController> self(this);
    Navigation &nav = navigation();
    // Counted in UTF-16 code units, blanks included: what the user typed, nothing trimmed.
    if (reason.size() < minimumCancelReason) {
        cancelReasonError = true;
        nav.refreshCancelDialog();
        co_return false;
    }
    cancelReasonError = false;
    cancelling = true;
    nav.refreshCancelDialog();

    QString notice;
    try {
        co_await sale->cancel(std::move(reason));
    } catch (const FiscalError &e) {
        notice = e.notice();
        qWarning().noquote() << u"balcor: Erro ao cancelar venda...\n"_s
                        + QString::fromUtf8(e.what());
    } catch (const std::exception &e) {
        notice = SatCall::noticeFor(e);
        qWarning().noquote() << u"balcor: Erro ao cancelar venda...\n"_s
                        + QString::fromUtf8(e.what());
    }
    if (!self)
        co_return notice.isEmpty();
    cancelling = false;
    if (!notice.isEmpty()) {
        nav.showNotice(notice);
        nav.refreshCancelDialog();
        co_return false;
    }
    nav.showNotice(u"Venda cancelada com sucesso."_s);
    nav.closeCancelDialog();
    // The details beneath show the sale cancelled: no second "Cancelar Cupom".
    nav.refreshSaleDetails();
    co_return true;
}

} // namespace balcor
