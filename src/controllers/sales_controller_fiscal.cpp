// The fiscal flows of the sales screen: emitting a sale's CF-e on the SAT device and cancelling
// it, from the sale details dialog.

#include "controllers/sales_controller.h"

#include "models/store_value.h"
#include "models/unit.h"
#include "platform/local_store.h"
#include "services/api_service.h"
#include "services/io_service.h"
#include "services/journal/fiscal_journal.h"
#include "services/journal/hold_point.h"
#include "services/nfc_service.h"
#include "services/nfce/certificate_store.h"
#include "services/nfce/sefaz_client.h"
#include "services/sat_call.h"
#include "services/sat_service.h"
#include "services/settings.h"
#include "services/storage_service.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace balcor {

using namespace Qt::StringLiterals;

namespace {

// A notice with the warning about this PC's clock when the last answer of the SEFAZ showed it
// off by minutes.
QString withClockWarning(const QString &notice)
{
    const QString warning = nfce::SefazClient::clockWarning();
    if (warning.isEmpty())
        return notice;
    return notice + (notice.endsWith(u'.') ? u" "_s : u". "_s) + warning;
}

// After this long without an answer the clerk is told that the operation is safe.
int g_slowDeviceMillis = 30000;

std::optional<Unit> storedUnit()
{
    const StoreValue value = StorageService::storage().get(QString(StoreKey::unit));
    if (value.isNothing() || !value.asRecord<Unit>())
        return std::nullopt;
    return *value.asRecord<Unit>();
}

// What keeps this PC from emitting the unit's NFC-e, said so that the installer knows what to
// fix; empty when nothing does. Reads the certificate into `certificate`.
QString nfceMissing(const Unit &unit, std::optional<nfce::A1Certificate> &certificate)
{
    QStringList missing;
    if (!unit.cscId || *unit.cscId <= 0 || !unit.cscToken || unit.cscToken->trimmed().isEmpty())
        missing << u"o CSC da unidade (identificador e código) não está cadastrado no sistema"_s;
    try {
        certificate = nfce::CertificateStore::installed(StorageService::storage());
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the installed certificate cannot be read:" << e.what();
        missing << u"o certificado digital A1 instalado não pôde ser lido; instale-o de novo"_s;
    }
    if (!certificate) {
        if (missing.size() < 2 || !missing.last().startsWith(u"o certificado"_s))
            missing << u"nenhum certificado digital A1 está instalado neste computador"_s;
    } else {
        const nfce::CertificateCheck check = certificate->check(
                unit.federalTaxId.value_or(QString()), QDateTime::currentDateTimeUtc());
        if (!check.accepted)
            missing << u"o certificado digital instalado não serve para esta unidade ("_s
                            + check.problems.join(u' ') + u")"_s;
    }
    if (missing.isEmpty())
        return {};
    return u"Erro. A NFC-e não pode ser emitida: "_s + missing.join(u"; "_s) + u"."_s;
}

QString archiveName(qint64 id, const QString &suffix)
{
    return u"sale_"_s + QString::number(id) + suffix;
}

} // namespace

void SalesController::setSlowDeviceNotice(int milliseconds)
{
    g_slowDeviceMillis = milliseconds;
}

QString SalesController::stateWaitText() const
{
    if (!m_stateWait.isValid())
        return {};
    return u"Aguardando a SEFAZ\u2026 (%1 s)"_s.arg(m_stateWait.elapsed() / 1000);
}

QString SalesController::contingencyNotice()
{
    return u"NFC-e emitida em contingência (sem comunicação com a SEFAZ). Entregue a via do "
           u"consumidor; ela será transmitida automaticamente."_s;
}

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

    // The device and the documents are the signed-in unit's: another unit's sale is never
    // fiscalised with them.
    if (!unit->id || getUnitId() != unit->id) {
        stop(u"Erro. Esta venda é de outra unidade; o cupom só pode ser emitido na unidade "
             u"conectada."_s);
        co_return;
    }

    // NFC-e: what the state requires of the unit is checked before anything is reserved.
    const bool nfceDocument = Settings::current().fiscalDocument == Settings::FiscalDocument::Nfce;
    std::optional<nfce::A1Certificate> certificate;
    if (nfceDocument) {
        const QString missing = nfceMissing(*unit, certificate);
        if (!missing.isEmpty()) {
            stop(missing);
            co_return;
        }
    }

    co_await holdPoint("emissao:venda-pedida");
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
    if (FiscalJournal::blocksEmission(id)) {
        const QString status = FiscalJournal::saleStatusText(id);
        stop(status.isEmpty() ? u"Erro. O cupom desta venda já foi emitido e aguarda "
                                u"sincronização com o servidor."_s
                              : status);
        co_return;
    }
    // Then the fresh copy has the last word: another counter, or a list read earlier, may be behind
    // what the back office knows. Refused before a number or a session is taken.
    if (sale->accessKey && !sale->accessKey->trimmed().isEmpty()) {
        stop(u"Erro. O servidor mostra esta venda com cupom fiscal já emitido (chave "_s
             + sale->accessKey->trimmed().left(60)
             + u"); nenhum cupom novo foi emitido. Atualize a lista de vendas."_s);
        co_return;
    }
    if (sale->status.value_or(QString()) != u"DONE"_s) {
        stop(u"Erro. O servidor mostra esta venda como não concluída (cancelada ou em aberto); "
             u"o cupom fiscal não foi emitido. Atualize a lista de vendas."_s);
        co_return;
    }

    // What the device would refuse without saying why, refused here with the reason.
    if (!sale->hasProducts()) {
        stop(u"Erro. A venda não tem produtos; não há cupom fiscal a emitir."_s);
        co_return;
    }
    if (sale->salePayments.empty()) {
        stop(u"Erro. A venda não tem pagamento; o cupom fiscal não pode ser emitido."_s);
        co_return;
    }
    FiscalOperation op = FiscalJournal::start(FiscalOperation::Kind::Emission, id, *unit->id);
    const QString operationId = op.id;
    if (nfceDocument) {
        FiscalJournal::NfceInput input;
        input.sale = *sale;
        input.certificate = *certificate;
        try {
            const StoreValue products = StorageService::storage().get(QString(StoreKey::products));
            if (!products.isNothing())
                input.catalogue = products.asRecordList<Product>();
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: the catalogue could not be read:" << e.what();
        }
        // The clerk sees the seconds go by while the state is awaited.
        struct StateWait
        {
            QPointer<SalesController> self;
            ~StateWait()
            {
                if (self)
                    self->m_stateWait.invalidate();
            }
        } wait {self};
        m_stateWait.start();
        refresh([] {});
        try {
            op = co_await FiscalJournal::performNfce(std::move(op), *unit, std::move(input));
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: the NFC-e of sale" << id
                                 << "could not be written to the journal:" << e.what();
            stop(FiscalJournal::wentOut(operationId)
                         ? u"Erro. A NFC-e foi enviada à SEFAZ, mas o que veio depois não pôde ser "
                           u"registrado no disco. A operação será conferida com a SEFAZ "
                           u"automaticamente; verifique o espaço em disco."_s
                         : u"Erro. Não foi possível registrar a operação fiscal no disco; nada foi "
                           u"enviado à SEFAZ. Verifique o espaço em disco e tente novamente."_s);
            co_return;
        }
        if (self)
            m_stateWait.invalidate();
        switch (op.state) {
        case FiscalOperation::State::Authorised:
            break;
        case FiscalOperation::State::Queued: {
            const SalePtr offline = FiscalJournal::reportedSale(op);
            sale->authorizationXml = offline->authorizationXml;
            sale->invoiceNumber = offline->invoiceNumber;
            sale->invoiceSerie = offline->invoiceSerie;
            sale->emissionAt = offline->emissionAt;
            sale->accessKey = offline->accessKey;
            if (!self)
                co_return;
            m_emissionRunning = false;
            refresh([this, sale] {
                selectedSale = sale;
                emitting = false;
            });
            // The clerk is told that the note is offline once its copies are printed: instead of
            // the ordinary notice, what to do with them.
            try {
                co_await printCfe(sale, contingencyNotice());
            } catch (const std::exception &e) {
                qWarning().noquote() << "balcor: the offline NFC-e of sale" << id
                                     << "was not printed:" << e.what();
            }
            co_return;
        }
        case FiscalOperation::State::Sent:
            stop(u"Erro: a SEFAZ não respondeu. A operação está registrada e será recuperada "
                 u"automaticamente."_s);
            co_return;
        default:
            if (op.lastError.isEmpty())
                op.lastError = u"Erro. A NFC-e não foi autorizada."_s;
            // A PC clock off by minutes is the usual reason for 703/704: the clerk is told.
            // (only after an answer of the state, which is what the warning is about).
            stop(op.rawAnswer.isEmpty() ? op.lastError : withClockWarning(op.lastError));
            co_return;
        }
        co_await finishEmission(self, nav, std::move(op), sale, std::move(refresh));
        co_return;
    }
    try {
        op.document = NfcService::saleXml(*sale);
        op.session = SatService::recordSessionNumber();
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the CF-e of sale" << id << "was not sent:" << e.what();
        stop(SatCall::noticeFor(e));
        co_return;
    }
    qInfo().noquote() << "balcor: XML Sat of sale" << id << "goes to the device, session"
                      << op.session;
    IoService::write(archiveName(id, u"_cfe.xml"_s), op.document);

    // A device that hangs: the clerk learns that the operation is safe and will be recovered.
    auto slowNotice = std::make_unique<QTimer>();
    slowNotice->setSingleShot(true);
    QObject::connect(slowNotice.get(), &QTimer::timeout, [&nav] {
        nav.showNotice(u"O SAT está demorando para responder. A operação está registrada e será "
                       u"recuperada automaticamente; o programa pode ser fechado."_s);
    });
    slowNotice->start(g_slowDeviceMillis);
    try {
        op = co_await FiscalJournal::perform(std::move(op), *unit);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the emission of sale" << id
                             << "could not be written to the journal:" << e.what();
        stop(FiscalJournal::wentOut(operationId)
                     ? u"Erro. O cupom foi enviado ao SAT, mas a resposta não pôde ser registrada "
                       u"no disco. A operação será conferida com o SAT automaticamente; verifique "
                       u"o espaço em disco."_s
                     : u"Erro. Não foi possível registrar a operação fiscal no disco; nada foi "
                       u"enviado ao SAT. Verifique o espaço em disco e tente novamente."_s);
        co_return;
    }
    slowNotice.reset();
    // From here on the device may have authorised a CF-e: what follows runs to its end even if
    // the screen has gone, so that the document is archived and reported.

    switch (op.state) {
    case FiscalOperation::State::Authorised:
        break;
    case FiscalOperation::State::Refused:
        stop(FiscalJournal::refusalNotice(op));
        co_return;
    case FiscalOperation::State::Sent:
        stop(u"Erro no SAT: o SAT não devolveu resposta. A operação está registrada e será "
             u"recuperada automaticamente."_s);
        co_return;
    default:
        stop(FiscalJournal::refusalNotice(op));
        co_return;
    }

    co_await finishEmission(self, nav, std::move(op), sale, std::move(refresh));
}

QCoro::Task<> SalesController::finishEmission(QPointer<SalesController> self, Navigation &nav,
                                              FiscalOperation op, SalePtr sale, Refresh refresh)
{
    const qint64 id = op.saleId;
    // An NFC-e authorised with an alert (120): the clerk reads what the state said about it.
    const QStringList alerts = nfce::SefazClient::alertsOf(op.authorisedDocument);
    const QString emitted = u"Cupom Fiscal Emitido com sucesso"_s
            + (alerts.isEmpty() ? QString() : u". Alerta da SEFAZ: "_s + alerts.join(u"; "_s));
    nav.showNotice(op.isNfce() ? withClockWarning(emitted) : emitted);
    const SalePtr reported = FiscalJournal::reportedSale(op);
    sale->authorizationXml = reported->authorizationXml;
    sale->invoiceNumber = reported->invoiceNumber;
    sale->invoiceSerie = reported->invoiceSerie;
    sale->emissionAt = reported->emissionAt;
    sale->accessKey = reported->accessKey;

    const bool synced = co_await FiscalJournal::report(op, false);
    if (synced) {
        nav.showNotice(u"Cupom Fiscal Sincronizado com sucesso"_s);
        // The back office answers again: what it missed before goes now.
        FiscalJournal::reconcile(true);
    } else {
        const std::optional<FiscalOperation> now = FiscalJournal::find(op.id);
        if (now && now->archivePath.isEmpty())
            nav.showNotice(now->lastError);
        else if (now && now->state == FiscalOperation::State::ReportRefused)
            nav.showNotice(now->lastError);
        else
            nav.showNotice(u"Cupom emitido, mas não sincronizado; nova tentativa automática."_s);
    }
    if (!self)
        co_return;
    // The sale now carries its CF-e whether or not the back office has it: the dialog offers
    // printing and cancelling, never a second emission.
    self->m_emissionRunning = false;
    SalesController *controller = self.data();
    refresh([controller, sale] {
        controller->selectedSale = sale;
        controller->emitting = false;
    });
    try {
        co_await self->printCfe(sale);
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
    nav.showNotice(u"Cupom cancelado."_s);
    nav.closeCancelDialog();
    // The list's row of the sale is another copy of it: it shows the cancellation at once too,
    // without waiting for the next fetch.
    for (const SalePtr &listed : sales) {
        if (listed && listed != sale && listed->id == sale->id) {
            listed->reason = sale->reason;
            listed->canceledAt = sale->canceledAt;
            listed->cancelXml = sale->cancelXml;
        }
    }
    update();
    // The details beneath show the sale cancelled: no second "Cancelar Cupom".
    nav.refreshSaleDetails();
    co_return true;
}

} // namespace balcor
