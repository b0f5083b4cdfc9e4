#pragma once

#include "models/sale.h"

#include <QDialog>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace balcor {

class SalesController;

/// The modal dialog that asks why a sale's CF-e is cancelled and confirms the cancellation. A
/// click outside the card and Escape close it.
class CancelDialog final : public QDialog
{
    Q_OBJECT
public:
    CancelDialog(SalesController &controller, SalePtr sale, QWidget *parent);

    /// Draws the requirement line and the button again from the controller's fields.
    void rebuild();
    /// The reason as typed, whole.
    QString reason() const { return m_reason; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeCard();
    void confirm();

    SalesController &m_controller;
    SalePtr m_sale;
    QString m_reason;
    QFrame *m_card;
    QPlainTextEdit *m_field;
    QLabel *m_requirement;
    QPushButton *m_confirm;
};

} // namespace balcor
