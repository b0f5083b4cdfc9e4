#pragma once

#include "controllers/navigation.h"

#include <QStringList>

#include <deque>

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
};

} // namespace balcor::test
