#pragma once

#include "controllers/navigation.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QStackedWidget;
class QTimer;

namespace balcor {

class CancelDialog;
class SaleDetailsDialog;

/// The application shell: the window with its title, the screen stack and the navigation layer
/// that lets controllers change screens and open dialogs and notices without holding a screen.
class BalcorEmissor final : public QWidget, public Navigation
{
    Q_OBJECT
public:
    /// Builds the widget of a screen; the screen owns its controller.
    using ScreenFactory = std::function<QWidget *(Screen, Navigation &)>;

    explicit BalcorEmissor(ScreenFactory factory, QWidget *parent = nullptr);
    ~BalcorEmissor() override;

    static QString applicationTitle();

    void replaceAll(Screen screen) override;
    void push(Screen screen) override;
    void back() override;
    QCoro::Task<> showMessage(QString title, QString message, QString buttonLabel) override;
    void showNotice(const QString &text) override;
    QCoro::Task<std::optional<QDate>> pickDate(QDate initial, QDate first, QDate last) override;
    QCoro::Task<> showSaleDetails(SalesController &controller) override;
    void refreshSaleDetails() override;
    void closeSaleDetails() override;
    QCoro::Task<> showCancelDialog(SalesController &controller, SalePtr sale) override;
    void refreshCancelDialog() override;
    void closeCancelDialog() override;

    /// The screen on top (for tests and the screenshot tool).
    QWidget *currentScreen() const;
    int screenCount() const;
    /// The text of the notice on show, empty when none.
    QString noticeText() const;
    /// The notice itself: a child of the window, or of the topmost dialog while one is open.
    QLabel *notice() const { return m_notice; }
    /// The sale details dialog on show, nullptr when none is.
    SaleDetailsDialog *saleDetailsDialog() const;
    /// The cancellation dialog on show, nullptr when none is.
    CancelDialog *cancelDialog() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placeNotice();
    /// Where a notice shows now: the topmost open dialog of this window, else the window.
    QWidget *noticeHost() const;
    /// Puts the notice on noticeHost(), keeping it on show if it was.
    void hostNotice();

    ScreenFactory m_factory;
    QStackedWidget *m_stack;
    QLabel *m_notice;
    QTimer *m_noticeTimer;
    QPointer<SaleDetailsDialog> m_saleDetails;
    QPointer<CancelDialog> m_cancelDialog;
    bool m_closing = false;
};

} // namespace balcor
