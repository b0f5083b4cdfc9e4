#pragma once

#include "controllers/navigation.h"
#include "controllers/sales_controller.h"

#include <QStringList>

#include <coroutine>
#include <deque>
#include <utility>
#include <vector>

namespace balcor::test {

/// A Navigation that records what controllers ask for and answers dialogs from a script.
class RecordingNavigation final : public Navigation
{
public:
    /// One line per call: "replaceAll Sales", "message <title>|<message>|<button>", "notice
    /// <text>", "pickDate 2024-03-05"...
    QStringList calls;
    /// Answers for pickDate, in order; nothing (dismissed) when empty.
    std::deque<std::optional<QDate>> dateAnswers;

    void replaceAll(Screen screen) override
    {
        calls << QStringLiteral("replaceAll ") + name(screen);
    }
    void push(Screen screen) override { calls << QStringLiteral("push ") + name(screen); }
    void back() override { calls << QStringLiteral("back"); }
    QCoro::Task<> showMessage(QString title, QString message, QString buttonLabel) override
    {
        calls << QStringLiteral("message ") + title + QLatin1Char('|') + message + QLatin1Char('|')
                        + buttonLabel;
        co_return;
    }
    void showNotice(const QString &text) override { calls << QStringLiteral("notice ") + text; }
    /// The notices shown so far, in order: those of the fiscal flows, or (print) only those the
    /// receipt's printing gave, which depend on whether the run has a print queue.
    QStringList notices(bool print = false) const
    {
        QStringList found;
        for (const QString &call : calls) {
            if (!call.startsWith(QLatin1String("notice ")))
                continue;
            const QString text = call.mid(7);
            const bool printNotice = text == QLatin1String("Cupom Fiscal impresso com sucesso.")
                    || text.startsWith(QStringLiteral("NFC-e emitida em conting"))
                    || text.startsWith(QStringLiteral("Erro ao imprimir Cupom Fiscal"));
            if (printNotice == print)
                found << text;
        }
        return found;
    }
    QCoro::Task<std::optional<QDate>> pickDate(QDate initial, QDate, QDate) override
    {
        calls << QStringLiteral("pickDate ") + initial.toString(Qt::ISODate);
        std::optional<QDate> answer;
        if (!dateAnswers.empty()) {
            answer = dateAnswers.front();
            dateAnswers.pop_front();
        }
        co_return answer;
    }

    /// "saleDetails <id of selectedSale>" when it opens; it stays open, as a real dialog does
    /// until the user acts, until closeSaleDetails() (recorded as "closeSaleDetails").
    QCoro::Task<> showSaleDetails(SalesController &controller) override
    {
        calls << QStringLiteral("saleDetails ")
                        + (controller.selectedSale && controller.selectedSale->id
                                   ? QString::number(*controller.selectedSale->id)
                                   : QStringLiteral("none"));
        detailsController = &controller;
        co_await DetailsGate {this};
    }
    void refreshSaleDetails() override { calls << QStringLiteral("refreshSaleDetails"); }
    void closeSaleDetails() override
    {
        calls << QStringLiteral("closeSaleDetails");
        releaseSaleDetails();
    }
    /// "cancelDialog <sale id>" when it opens; it stays open until closeCancelDialog() (recorded
    /// as "closeCancelDialog"). The test confirms through cancelController.
    QCoro::Task<> showCancelDialog(SalesController &controller, SalePtr sale) override
    {
        calls << QStringLiteral("cancelDialog ")
                        + (sale && sale->id ? QString::number(*sale->id) : QStringLiteral("none"));
        cancelController = &controller;
        cancelSale = std::move(sale);
        co_await CancelGate {this};
    }
    void refreshCancelDialog() override { calls << QStringLiteral("refreshCancelDialog"); }
    void closeCancelDialog() override
    {
        calls << QStringLiteral("closeCancelDialog");
        releaseCancelDialog();
    }
    SalesController *cancelController = nullptr;
    SalePtr cancelSale;
    bool cancelDialogOpen() const { return !m_cancelWaiters.empty(); }

    /// The controller of the details dialog on show, nullptr when none is.
    SalesController *detailsController = nullptr;
    bool saleDetailsOpen() const { return !m_detailsWaiters.empty(); }

    ~RecordingNavigation() override
    {
        // Lets a flow that still waits for its dialog run to its end instead of leaking.
        releaseCancelDialog();
        releaseSaleDetails();
    }

    static QString name(Screen screen)
    {
        switch (screen) {
        case Screen::Login:
            return QStringLiteral("Login");
        case Screen::ForgetPassword:
            return QStringLiteral("ForgetPassword");
        case Screen::Sales:
            return QStringLiteral("Sales");
        }
        return {};
    }

private:
    struct DetailsGate
    {
        RecordingNavigation *nav;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter)
        {
            nav->m_detailsWaiters.push_back(waiter);
        }
        void await_resume() const noexcept { }
    };

    struct CancelGate
    {
        RecordingNavigation *nav;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter)
        {
            nav->m_cancelWaiters.push_back(waiter);
        }
        void await_resume() const noexcept { }
    };

    void releaseCancelDialog()
    {
        cancelController = nullptr;
        auto waiters = std::exchange(m_cancelWaiters, {});
        for (auto waiter : waiters)
            waiter.resume();
    }

    void releaseSaleDetails()
    {
        detailsController = nullptr;
        auto waiters = std::exchange(m_detailsWaiters, {});
        for (auto waiter : waiters)
            waiter.resume();
    }

    std::vector<std::coroutine_handle<>> m_detailsWaiters;
    std::vector<std::coroutine_handle<>> m_cancelWaiters;
};

} // namespace balcor::test
