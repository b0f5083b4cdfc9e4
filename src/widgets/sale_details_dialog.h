#pragma once

#include "models/sale.h"

#include "widgets/overlay_dialog.h"

#include <QPointer>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;

namespace balcor {

class SaleDetails;
class SalesController;

/// The modal dialog over the sales screen that shows the controller's selectedSale and offers the
/// fiscal actions that fit it. A click outside the card, Escape and "Fechar" all close it.
class SaleDetailsDialog final : public OverlayDialog
{
    Q_OBJECT
public:
    SaleDetailsDialog(SalesController &controller, QWidget *window);

    /// Draws the title band, the view and the footer again from the controller's fields.
    void rebuild();
    SaleDetails *details() const { return m_details; }

protected:
    QSize cardSize() const override;

private:
    void rebuildActions();

    // The dialog can outlive its screen (a late signal, a queued close): it checks that the
    // controller is still there rather than reach through a dangling reference.
    QPointer<SalesController> m_controller;
    // The title band shows the sale as it was when the dialog opened, whatever a flow later
    // puts in selectedSale.
    SalePtr m_openedSale;
    QLabel *m_title;
    QLabel *m_badge;
    QScrollArea *m_body;
    SaleDetails *m_details = nullptr;
    QPushButton *m_close;
    QWidget *m_actions;
    QHBoxLayout *m_actionsLayout;
};

} // namespace balcor
