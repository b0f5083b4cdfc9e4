#pragma once

#include "controllers/application_controller.h"
#include "models/date_time.h"
#include "models/sale.h"
#include "services/journal/fiscal_journal.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

namespace balcor {

/// One control on the right-hand side of the sale details dialog's footer, described without
/// widgets so that the offering rules live (and are tested) here; the dialog draws it.
struct SaleDetailsControl
{
    enum class Kind {
        Button, // a raised button with a label
        Spinner, // a busy indicator in a button's place, no action
        Gap, // fixed room between two buttons
        Note, // one line of text in the buttons' place (why there is no fiscal action)
    };
    enum class Tone {
        Primary, // white text on blue
        Danger, // white text on red
    };

    Kind kind = Kind::Button;
    /// A button's label; beside a spinner, what is awaited (empty: nothing said).
    QString label;
    Tone tone = Tone::Primary;
    /// Width of a gap, diameter of a spinner (logical pixels).
    int size = 0;
    /// What a button does; empty for spinners and gaps.
    std::function<void()> onPressed;
};

/// State and actions of the sales screen: the day's sales under the chosen filters, the loading
/// state, and the sale shown in the details dialog with the fiscal actions started from it.
class SalesController final : public ApplicationController
{
    Q_OBJECT
public:
    /// The current instant; tests put a fixed one in place of the computer's clock.
    using Clock = std::function<DateTime()>;
    /// The details dialog's state-setter: runs a change of this controller's state, then rebuilds
    /// the open dialog (title band, view and buttons) from it.
    using Refresh = std::function<void(const std::function<void()> &change)>;

    /// Starts the first fetch (the current day, all professionals and operators) at once.
    explicit SalesController(Navigation &navigation, QObject *parent = nullptr, Clock clock = {});

    /// Fetches the list for the current filters. A failure leaves an empty list and says why in
    /// salesError, so that the screen never passes a failed fetch off as a day without sales.
    QCoro::Task<> _getSales();
    /// The reason shown for a failed fetch, in the clerk's words ("sem conexão com o servidor").
    static QString salesErrorReason(const std::exception &error);
    /// Each filter change fetches again, also when the value is the one already chosen.
    QCoro::Task<> selectProfessional(std::optional<qint64> id);
    QCoro::Task<> selectOperator(std::optional<qint64> id);
    /// Stores the unit (later requests carry it as their company) and fetches its sales.
    QCoro::Task<> selectUnit(qint64 id);
    /// The calendar from 1 January 2017 to today, opening on the day shown; a picked day is shown
    /// from its local midnight.
    QCoro::Task<> openDatePicker();

    /// Fetches the sale and opens its details dialog; completes when the dialog has closed (or
    /// at once when the fetch fails). Ignored while another details fetch is under way.
    QCoro::Task<> saleDetails(qint64 id);
    /// The controls for the details dialog's footer, from selectedSale and emitting now.
    std::vector<SaleDetailsControl> saleDetailsButtons(const Refresh &refresh);
    /// The Refresh that the details dialog hands to saleDetailsButtons.
    Refresh detailsRefresh();
    bool fetchingSaleDetails() const { return m_fetchingDetails; }

    /// How long the device may think before the clerk is told that the emission is registered
    /// and will be recovered (30 s; tests shorten it).
    static void setSlowDeviceNotice(int milliseconds);
    /// Emits the CF-e of selectedSale, telling the dialog about each step through refresh.
    QCoro::Task<> emitNfe(Refresh refresh);
    /// Closes the details dialog and prints the receipt of the sale's authorised document. A
    /// receipt that went to the printer is told with `printedNotice` (by default "Cupom Fiscal
    /// impresso com sucesso.").
    QCoro::Task<> printCfe(SalePtr sale, QString printedNotice = {});
    /// What the dialog shows beside the spinner while the state is awaited for an NFC-e:
    /// "Aguardando a SEFAZ… (N s)", N the whole seconds waited; empty when nothing is awaited.
    QString stateWaitText() const;
    /// The notice of an NFC-e issued in contingency, once its receipt is printed.
    static QString contingencyNotice();
    /// Opens the dialog that asks for the reason and cancels the sale's CF-e; completes when the
    /// dialog has closed.
    QCoro::Task<> cancelNfeDialog(SalePtr sale);
    /// "Confirmar Cancelamento" with the reason typed: a reason shorter than
    /// minimumCancelReason UTF-16 code units only sets cancelReasonError; otherwise the CF-e is
    /// cancelled and the dialog closed. True when the sale was cancelled.
    QCoro::Task<bool> confirmCancellation(SalePtr sale, QString reason);
    static constexpr qsizetype minimumCancelReason = 15;

    DateTime now() const { return m_clock(); }

    bool loading = false;
    /// Why the last fetch failed ("Não foi possível carregar as vendas: …."); empty after one
    /// that worked, also when it found no sales.
    QString salesError;
    /// Sellers and cashiers the fetched sales name that the back office's people list lacks
    /// altogether: the filters list them from the sales, and say so.
    QStringList peopleOnlyInSales;
    bool cancelReasonError = false;
    bool emitting = false;
    /// True while the device cancels a sale: the dialog takes no second confirmation.
    bool cancelling = false;
    SaleList sales;
    SalePtr selectedSale;
    /// The day shown: at first the moment the controller was made, then a picked day's midnight.
    DateTime date;

    /// The fiscal journal as the sales screen shows it: how many operations are open and the
    /// worst of them (the indicator), and the operations themselves (its list), newest first.
    FiscalJournal::Summary journalSummary() const;
    std::vector<FiscalOperation> journalOperations() const;
    /// "Tentar de novo": walks the journal now, failed reports included.
    QCoro::Task<> retryJournal();
    /// The clerk confirms the documents a new store found in the archive: they are reported.
    QCoro::Task<> confirmRecoveredDocuments();
    /// The archive folder of the fiscal documents.
    QString archiveFolder() const;

    /// True when the sale list shows the signed-in unit's sales: only they can be fiscalised
    /// here (the device and the documents are that unit's).
    bool showsSignedInUnit();

private:
    /// Adds to the professionals and operators filters everyone the sales name and the lists
    /// lack: a manager who sells is no "PROFESSIONAL" of the back office, yet her sales are the
    /// day's too.
    void addPeopleOf(const SaleList &list);

    /// After an authorisation (CF-e or NFC-e): the sale gets its document, the back office is
    /// told, the receipt printed.
    /// Static: it runs to its end after the screen has gone (the document must be reported).
    static QCoro::Task<> finishEmission(QPointer<SalesController> self, Navigation &nav,
                                        FiscalOperation op, SalePtr sale, Refresh refresh);

    Clock m_clock;
    // Runs while an NFC-e waits for the state's answer.
    QElapsedTimer m_stateWait;
    // Only the latest fetch may set the list: an older answer arriving late must not replace the
    // list of the filters on screen.
    quint64 m_salesFetch = 0;
    bool m_fetchingDetails = false;
    // One emission at a time, also when its dialog was closed and another one opened meanwhile.
    bool m_emissionRunning = false;
    // Walks the fiscal journal while the sales screen is up.
    QTimer *m_reconcileTimer = nullptr;
};

} // namespace balcor
