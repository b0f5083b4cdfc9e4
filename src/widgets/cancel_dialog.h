#pragma once

#include "models/sale.h"

#include "widgets/overlay_dialog.h"

#include <QPointer>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace balcor {

class SalesController;

/// The modal dialog that asks why a sale's CF-e is cancelled and confirms the cancellation. A
/// click outside the card and Escape close it.
class CancelDialog final : public OverlayDialog
{
    Q_OBJECT
public:
    CancelDialog(SalesController &controller, SalePtr sale, QWidget *parent);

    /// Draws the requirement line and the button again from the controller's fields.
    void rebuild();
    /// The reason as typed, whole.
    QString reason() const { return m_reason; }

protected:
    QSize cardSize() const override;
    void showEvent(QShowEvent *event) override;

private:
    void confirm();

    // The dialog can outlive its screen (a late signal, a queued close): it checks that the
    // controller is still there rather than reach through a dangling reference.
    QPointer<SalesController> m_controller;
    SalePtr m_sale;
    QString m_reason;
    QPlainTextEdit *m_field;
    QLabel *m_requirement;
    QPushButton *m_confirm;
};

} // namespace balcor
