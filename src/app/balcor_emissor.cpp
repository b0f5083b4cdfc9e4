#include "app/balcor_emissor.h"

#include "app/date_picker_dialog.h"
#include "app/message_dialog.h"
#include "app/resources.h"
#include "widgets/cancel_dialog.h"
#include "widgets/sale_details_dialog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <coroutine>

namespace balcor {

namespace {

/// Awaits a dialog's finished(int) through a queued call to the dialog itself, which the shell's
/// destructor delivers at once (the flow ends while everything it touches is alive) and which is
/// dropped with the dialog. QCoro's signal awaiter (from 0.9 on) queues the call to an object of
/// its own instead: the destructor cannot deliver it, and it resumes the flow later, on freed
/// memory.
class DialogFinished
{
public:
    explicit DialogFinished(QDialog *dialog)
        : m_dialog(dialog)
    { }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        QObject::connect(
                m_dialog, &QDialog::finished, m_dialog,
                [this, awaiting](int result) {
                    m_result = result;
                    awaiting.resume();
                },
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    }
    int await_resume() const noexcept { return m_result; }

private:
    QDialog *m_dialog;
    int m_result = QDialog::Rejected;
};

constexpr int kNoticeMs = 4000;

} // namespace

BalcorEmissor::BalcorEmissor(ScreenFactory factory, QWidget *parent)
    : QWidget(parent)
    , m_factory(std::move(factory))
    , m_stack(new QStackedWidget(this))
    , m_notice(new QLabel(this))
    , m_noticeTimer(new QTimer(this))
{
    initResources();
    setObjectName(QStringLiteral("balcorEmissor"));
    setWindowTitle(applicationTitle());
    setMinimumSize(1024, 640);
    resize(1280, 800);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_stack);
    // Notices carry the device's and the printer's messages: plain text only.
    m_notice->setTextFormat(Qt::PlainText);

    m_notice->setObjectName(QStringLiteral("notice"));
    m_notice->setWordWrap(true);
    m_notice->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    m_notice->setStyleSheet(QStringLiteral("background: #323232; color: white; padding: 14px 18px;"
                                           " border-radius: 4px;"));
    m_notice->hide();
    m_noticeTimer->setSingleShot(true);
    connect(m_noticeTimer, &QTimer::timeout, m_notice, &QWidget::hide);

    replaceAll(Screen::Login);
}

BalcorEmissor::~BalcorEmissor()
{
    // A flow waiting for one of our dialogs ends with it, as if the user had closed it, instead
    // of staying suspended for ever; whatever it asks of the window on its way out is ignored.
    // It is resumed by a queued call to the dialog, which would be dropped with the dialog: that
    // call is delivered now, while everything is still alive (also for a dialog that has just
    // closed and whose flow has not run yet).
    m_closing = true;
    QList<QPointer<QDialog>> dialogs;
    for (QDialog *dialog : findChildren<QDialog *>())
        dialogs << dialog;
    for (const QPointer<QDialog> &dialog : dialogs) {
        if (dialog && dialog->isVisible())
            dialog->reject();
        if (dialog)
            QCoreApplication::sendPostedEvents(dialog, QEvent::MetaCall);
    }
}

QString BalcorEmissor::applicationTitle()
{
    return QStringLiteral("Balcor - Zedarir");
}

void BalcorEmissor::replaceAll(Screen screen)
{
    if (m_closing)
        return;
    while (m_stack->count() > 0) {
        QWidget *w = m_stack->widget(m_stack->count() - 1);
        m_stack->removeWidget(w);
        w->deleteLater();
    }
    push(screen);
}

void BalcorEmissor::push(Screen screen)
{
    if (m_closing)
        return;
    QWidget *page = m_factory ? m_factory(screen, *this) : nullptr;
    if (!page)
        page = new QWidget; // a bare frame until the screen exists
    m_stack->addWidget(page);
    m_stack->setCurrentWidget(page);
}

void BalcorEmissor::back()
{
    if (m_closing)
        return;
    if (m_stack->count() <= 1)
        return;
    QWidget *top = m_stack->widget(m_stack->count() - 1);
    m_stack->removeWidget(top);
    top->deleteLater();
    m_stack->setCurrentIndex(m_stack->count() - 1);
}

QCoro::Task<> BalcorEmissor::showMessage(QString title, QString message, QString buttonLabel)
{
    if (m_closing)
        co_return;
    auto *dialog = new MessageDialog(this, title, message, buttonLabel);
    dialog->open();
    co_await DialogFinished(dialog);
    dialog->deleteLater();
}

void BalcorEmissor::showNotice(const QString &text)
{
    if (m_closing)
        return;
    m_notice->setText(text);
    hostNotice();
    placeNotice();
    m_notice->show();
    m_notice->raise();
    m_noticeTimer->start(kNoticeMs);
}

QWidget *BalcorEmissor::noticeHost() const
{
    // A dialog is a window of its own over this one: a notice drawn on this window while a
    // dialog is open is hidden behind it, and the clerk would never learn what happened.
    QWidget *modal = QApplication::activeModalWidget();
    for (QWidget *w = modal; w; w = w->parentWidget()) {
        if (w == this)
            return modal->isVisible() ? modal : const_cast<BalcorEmissor *>(this);
    }
    return const_cast<BalcorEmissor *>(this);
}

void BalcorEmissor::hostNotice()
{
    QWidget *host = m_closing ? this : noticeHost();
    if (m_notice->parentWidget() == host)
        return;
    const bool shown = m_notice->isVisible();
    if (QWidget *old = m_notice->parentWidget(); old && old != this)
        old->removeEventFilter(this);
    m_notice->setParent(host);
    // The dialog goes before it is deleted: the notice moves to what is beneath it.
    if (host != this)
        host->installEventFilter(this);
    placeNotice();
    if (shown) {
        m_notice->show();
        m_notice->raise();
    }
}

bool BalcorEmissor::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_notice->parentWidget() && watched != this
        && (event->type() == QEvent::Hide || event->type() == QEvent::DeferredDelete)) {
        // Not the closing dialog again: the next one down, or this window.
        QWidget *closing = m_notice->parentWidget();
        closing->removeEventFilter(this);
        m_notice->setParent(this);
        QWidget *host = m_closing ? this : noticeHost();
        if (host == closing)
            host = this;
        if (host != this) {
            m_notice->setParent(host);
            host->installEventFilter(this);
        }
        placeNotice();
        if (m_noticeTimer->isActive()) {
            m_notice->show();
            m_notice->raise();
        }
    }
    return QWidget::eventFilter(watched, event);
}

QCoro::Task<std::optional<QDate>> BalcorEmissor::pickDate(QDate initial, QDate first, QDate last)
{
    if (m_closing)
        co_return std::nullopt;
    auto *dialog = new DatePickerDialog(this, initial, first, last);
    dialog->open();
    const int result = co_await DialogFinished(dialog);
    dialog->deleteLater();
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return dialog->selectedDate();
}

QCoro::Task<> BalcorEmissor::showSaleDetails(SalesController &controller)
{
    if (m_closing)
        co_return;
    // One details dialog at a time: a new one takes the place of one still on show.
    closeSaleDetails();
    auto *dialog = new SaleDetailsDialog(controller, this);
    m_saleDetails = dialog;
    dialog->open();
    co_await DialogFinished(dialog);
    if (m_saleDetails == dialog)
        m_saleDetails = nullptr;
    dialog->deleteLater();
}

void BalcorEmissor::refreshSaleDetails()
{
    if (m_saleDetails)
        m_saleDetails->rebuild();
}

void BalcorEmissor::closeSaleDetails()
{
    if (m_saleDetails && m_saleDetails->isVisible())
        m_saleDetails->reject();
}

QCoro::Task<> BalcorEmissor::showCancelDialog(SalesController &controller, SalePtr sale)
{
    if (m_closing)
        co_return;
    closeCancelDialog();
    // Over the details dialog it was opened from, so that it stays on top of it.
    QWidget *parent = m_saleDetails ? static_cast<QWidget *>(m_saleDetails.data()) : this;
    auto *dialog = new CancelDialog(controller, std::move(sale), parent);
    m_cancelDialog = dialog;
    dialog->open();
    co_await DialogFinished(dialog);
    if (m_cancelDialog == dialog)
        m_cancelDialog = nullptr;
    dialog->deleteLater();
}

void BalcorEmissor::refreshCancelDialog()
{
    if (m_cancelDialog)
        m_cancelDialog->rebuild();
}

void BalcorEmissor::closeCancelDialog()
{
    if (m_cancelDialog && m_cancelDialog->isVisible())
        m_cancelDialog->reject();
}

CancelDialog *BalcorEmissor::cancelDialog() const
{
    return m_cancelDialog && m_cancelDialog->isVisible() ? m_cancelDialog.data() : nullptr;
}

SaleDetailsDialog *BalcorEmissor::saleDetailsDialog() const
{
    return m_saleDetails && m_saleDetails->isVisible() ? m_saleDetails.data() : nullptr;
}

QWidget *BalcorEmissor::currentScreen() const
{
    return m_stack->currentWidget();
}

int BalcorEmissor::screenCount() const
{
    return m_stack->count();
}

QString BalcorEmissor::noticeText() const
{
    return m_notice->isVisible() ? m_notice->text() : QString();
}

void BalcorEmissor::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeNotice();
}

void BalcorEmissor::placeNotice()
{
    // A dialog covers the whole window: the notice sits where it would on the window.
    const QWidget *host = m_notice->parentWidget() ? m_notice->parentWidget() : this;
    const int w = std::min(host->width() - 48, 640);
    m_notice->setFixedWidth(w);
    m_notice->adjustSize();
    m_notice->move((host->width() - w) / 2, host->height() - m_notice->height() - 24);
}

} // namespace balcor
