#include "controllers/sales_controller.h"

#include "models/store_value.h"
#include "models/unit.h"
#include "platform/local_store.h"
#include "services/api_service.h"
#include "services/io_service.h"
#include "services/journal/fiscal_journal.h"
#include "services/storage_service.h"

#include <QDebug>
#include <QPointer>

#include <algorithm>
#include <utility>

namespace balcor {

namespace {

// The back office keeps no sales from before the program's first shops.
const QDate kFirstSalesDay {2017, 1, 1};
// "Cancelar Cupom" is offered while the SAT still accepts the cancellation of its last sale.
constexpr qint64 kCancelWindowMicros = qint64(15) * 60 * 1000 * 1000;
constexpr int kButtonGap = 5;
constexpr int kSpinnerDiameter = 20;

} // namespace

SalesController::SalesController(Navigation &navigation, QObject *parent, Clock clock)
    : ApplicationController(navigation, parent)
    , m_clock(clock ? std::move(clock) : Clock(&DateTime::nowLocal))
{
    date = m_clock().toLocal();
    // The first fetch starts before the screen is first drawn; nobody waits for the task.
    _getSales();
    m_reconcileTimer = new QTimer(this);
    m_reconcileTimer->setInterval(FiscalJournal::reconcileMinutes * 60 * 1000);
    connect(m_reconcileTimer, &QTimer::timeout, this, [] { FiscalJournal::reconcile(); });
    m_reconcileTimer->start();
    // The indicator follows the journal, whoever changed it.
    connect(&FiscalJournal::instance(), &FiscalJournal::changed, this, [this] { update(); });
}

FiscalJournal::Summary SalesController::journalSummary() const
{
    try {
        return FiscalJournal::summary();
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the fiscal journal could not be read:" << e.what();
        return {};
    }
}

std::vector<FiscalOperation> SalesController::journalOperations() const
{
    std::vector<FiscalOperation> open;
    try {
        // The open operations, and the NFC-e numbers of the last days that became gaps: the
        // clerk (and the accountant) see why a number is missing from the sequence.
        const QDateTime since
                = QDateTime::currentDateTimeUtc().addDays(-FiscalJournal::compactAfterDays);
        open = FiscalJournal::select([&since](const FiscalOperation &op) {
            return op.isOpen()
                    || (op.numberFate == FiscalOperation::NumberFate::Gap && op.updatedAt >= since);
        });
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the fiscal journal could not be read:" << e.what();
    }
    std::reverse(open.begin(), open.end());
    return open;
}

QCoro::Task<> SalesController::retryJournal()
{
    co_await FiscalJournal::reconcile(true);
}

QCoro::Task<> SalesController::confirmRecoveredDocuments()
{
    co_await FiscalJournal::confirmRecovered();
}

QString SalesController::archiveFolder() const
{
    return IoService::_localPath();
}

bool SalesController::showsSignedInUnit()
{
    try {
        const StoreValue value = StorageService::storage().get(QString(StoreKey::unit));
        const auto unit = value.isNothing() ? nullptr : value.asRecord<Unit>();
        return unit && unit->id && getUnitId() == unit->id;
    } catch (const std::exception &) {
        return false;
    }
}

QCoro::Task<> SalesController::_getSales()
{
    QPointer<SalesController> self(this);
    const quint64 fetch = ++m_salesFetch;
    loading = true;
    update();

    SaleList fetched;
    try {
        fetched = co_await ApiService::getSales(date, professionalId, operatorId);
    } catch (...) {
        // Whatever went wrong (refusal, expired session, no network, an unreadable answer), the
        // screen simply shows that there are no sales; nothing is reported.
        fetched = SaleList();
    }
    if (!self || fetch != m_salesFetch)
        co_return;
    sales = std::move(fetched);
    loading = false;
    update();
}

QCoro::Task<> SalesController::selectProfessional(std::optional<qint64> id)
{
    professionalId = id;
    co_await _getSales();
}

QCoro::Task<> SalesController::selectOperator(std::optional<qint64> id)
{
    operatorId = id;
    co_await _getSales();
}

QCoro::Task<> SalesController::selectUnit(qint64 id)
{
    try {
        setUnitId(id);
    } catch (const std::exception &e) {
        // The store refused the write; the list below still follows the unit on screen.
        qWarning().noquote() << "balcor: the unit could not be stored:" << e.what();
        unitId = id;
    }
    co_await _getSales();
}

QCoro::Task<> SalesController::openDatePicker()
{
    QPointer<SalesController> self(this);
    Navigation &nav = navigation();
    const QDate today = m_clock().toLocal().date();
    std::optional<QDate> picked;
    try {
        picked = co_await nav.pickDate(date.date(), kFirstSalesDay, today);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the date picker failed:" << e.what();
    }
    if (!self || !picked || !picked->isValid())
        co_return;
    date = DateTime::local(*picked, 0, 0, 0);
    update();
    co_await _getSales();
}

QCoro::Task<> SalesController::saleDetails(qint64 id)
{
    // Two fetches that overlap would open two dialogs that both show the sale of the later one,
    // so one of them could emit or cancel another sale's receipt: one fetch at a time.
    if (m_fetchingDetails)
        co_return;
    QPointer<SalesController> self(this);
    Navigation &nav = navigation();
    m_fetchingDetails = true;

    SalePtr sale;
    try {
        sale = co_await ApiService::getSale(id);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: sale" << id << "could not be fetched:" << e.what();
    } catch (...) {
        qWarning().noquote() << "balcor: sale" << id << "could not be fetched";
    }
    if (!self)
        co_return;
    m_fetchingDetails = false;
    if (!sale)
        co_return;

    // A CF-e whose report waits is shown as emitted: printing and cancelling, not a second one.
    FiscalJournal::applyTo(*sale);
    selectedSale = std::move(sale);
    try {
        co_await nav.showSaleDetails(*this);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the sale details dialog failed:" << e.what();
    }
    if (!self)
        co_return;
    // However the dialog closed, an emission it showed as running is no longer shown anywhere.
    emitting = false;
}

SalesController::Refresh SalesController::detailsRefresh()
{
    return [self = QPointer<SalesController>(this)](const std::function<void()> &change) {
        if (!self)
            return;
        if (change)
            change();
        self->navigation().refreshSaleDetails();
    };
}

std::vector<SaleDetailsControl> SalesController::saleDetailsButtons(const Refresh &refresh)
{
    std::vector<SaleDetailsControl> controls;
    const SalePtr sale = selectedSale;
    if (!sale || !sale->hasProducts())
        return controls;
    // The buttons act on the sale they were built for, even if selectedSale changes meanwhile.
    QPointer<SalesController> guard(this);

    const bool ownUnit = showsSignedInUnit();
    const auto note = [&controls](const QString &text) {
        controls.push_back(
                {SaleDetailsControl::Kind::Note, text, SaleDetailsControl::Tone::Primary, 0, {}});
    };
    const std::vector<FiscalOperation> operations
            = sale->id ? FiscalJournal::ofSale(*sale->id) : std::vector<FiscalOperation>();
    const bool cancellationUnderWay
            = std::any_of(operations.cbegin(), operations.cend(), [](const FiscalOperation &op) {
                  return op.kind == FiscalOperation::Kind::Cancellation
                          && op.state != FiscalOperation::State::Refused;
              });

    // The state takes an NFC-e's cancellation for 30 minutes after its authorisation.
    const bool nfce = FiscalJournal::isNfceDocument(*sale);
    const qint64 window = nfce ? 2 * kCancelWindowMicros : kCancelWindowMicros;
    // The SAT device cancels only the last CF-e it made: any other would be refused.
    const auto isLastCfe = [&] {
        if (!sale->accessKey)
            return true; // "Emitir Cupom" beside it; nothing to ask the device about
        const std::optional<QString> last = FiscalJournal::lastCfeKey(getUnitId().value_or(0));
        const auto bare = [](QString key) {
            return key.startsWith(QStringLiteral("CFe")) ? key.mid(3) : key;
        };
        return last && bare(*last) == bare(*sale->accessKey);
    };
    if (ownUnit && !sale->canceledAt && !cancellationUnderWay && sale->emissionAt
        && (nfce || isLastCfe())
        && m_clock().toMicrosecondsSinceEpoch()
                < sale->emissionAt->toMicrosecondsSinceEpoch() + window) {
        controls.push_back({SaleDetailsControl::Kind::Button, QStringLiteral("Cancelar Cupom"),
                            SaleDetailsControl::Tone::Danger, 0, [guard, sale] {
                                if (guard)
                                    guard->cancelNfeDialog(sale);
                            }});
        controls.push_back({SaleDetailsControl::Kind::Gap,
                            {},
                            SaleDetailsControl::Tone::Primary,
                            kButtonGap,
                            {}});
    }

    if (sale->accessKey) {
        controls.push_back({SaleDetailsControl::Kind::Button,
                            sale->isCancelled() ? QStringLiteral("Imprimir Cupom Cancelado")
                                                : QStringLiteral("Imprimir Cupom Fiscal"),
                            SaleDetailsControl::Tone::Primary, 0, [guard, sale] {
                                if (guard)
                                    guard->printCfe(sale);
                            }});
    } else if (emitting) {
        controls.push_back({SaleDetailsControl::Kind::Spinner,
                            stateWaitText(),
                            SaleDetailsControl::Tone::Primary,
                            kSpinnerDiameter,
                            {}});
    } else if (!ownUnit) {
        note(QStringLiteral("Venda de outra unidade: o cupom só pode ser emitido na unidade "
                            "conectada."));
    } else if (FiscalJournal::blocksEmission(operations)) {
        const QString status = FiscalJournal::saleStatusText(operations);
        note(status.isEmpty() ? QStringLiteral("O cupom desta venda já foi emitido.") : status);
    } else {
        controls.push_back({SaleDetailsControl::Kind::Button, QStringLiteral("Emitir Cupom"),
                            SaleDetailsControl::Tone::Primary, 0, [guard, refresh] {
                                if (guard)
                                    guard->emitNfe(refresh);
                            }});
    }
    return controls;
}

} // namespace balcor
