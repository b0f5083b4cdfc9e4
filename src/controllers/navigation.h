#pragma once

#include "models/sale.h"

#include <QDate>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace balcor {

class SalesController;

/// The screens the navigation layer can show.
enum class Screen { Login, ForgetPassword, Sales };

/// What controllers may ask of the screens without holding one: the view layer implements it over
/// Qt Widgets; controller tests use a recording implementation.
class Navigation
{
public:
    virtual ~Navigation() = default;

    /// Drops every screen and shows this one.
    virtual void replaceAll(Screen screen) = 0;
    /// Shows a screen on top of the current one.
    virtual void push(Screen screen) = 0;
    /// Drops the top screen (nothing when it is the only one).
    virtual void back() = 0;
    /// A modal dialog with a centred title, a message and one button; completes when it closes
    /// (by the button or a click outside).
    virtual QCoro::Task<> showMessage(QString title, QString message, QString buttonLabel) = 0;
    /// A transient message at the bottom of the window.
    virtual void showNotice(const QString &text) = 0;
    /// A modal calendar; nothing when dismissed.
    virtual QCoro::Task<std::optional<QDate>> pickDate(QDate initial, QDate first, QDate last) = 0;
    /// The modal details dialog of the controller's selectedSale over the current screen;
    /// completes when it closes, by whatever path.
    virtual QCoro::Task<> showSaleDetails(SalesController &controller) = 0;
    /// Rebuilds the open details dialog (title band, view, buttons) from its controller; nothing
    /// when none is open.
    virtual void refreshSaleDetails() = 0;
    /// Closes the open details dialog; nothing when none is open.
    virtual void closeSaleDetails() = 0;
    /// The modal cancellation dialog of `sale` over the details dialog: its confirmation runs
    /// controller.confirmCancellation with the reason typed. Completes when it closes, by
    /// whatever path.
    virtual QCoro::Task<> showCancelDialog(SalesController &controller, SalePtr sale) = 0;
    /// Redraws the open cancellation dialog from its controller; nothing when none is open.
    virtual void refreshCancelDialog() = 0;
    /// Closes the open cancellation dialog; nothing when none is open.
    virtual void closeCancelDialog() = 0;
};

} // namespace balcor
