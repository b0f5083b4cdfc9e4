#pragma once

#include "platform/update_checker.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <optional>

class QWidget;

namespace balcor {

/// Tells the user about a newer release and offers its https download page in the browser.
/// The feed is outside input: its texts are shown as plain text, never as rich text with links.
/// One notice at a time, and never over a dialog in progress (a sale being emitted or
/// cancelled): a release found meanwhile waits until the dialog closes.
class UpdateNotice final : public QObject
{
    Q_OBJECT
public:
    explicit UpdateNotice(QWidget *window);

    /// Shows the release now, or once no other dialog is open; nothing while a notice shows.
    void offer(const UpdateInfo &info);
    /// The notice on screen, if any.
    QMessageBox *current() const { return m_box; }

    /// The feed's release notes as plain text: HTML reduced to its text, plain text as it is.
    static QString plainNotes(const QString &notes);

private:
    void showWhenFree();

    QPointer<QWidget> m_window;
    QPointer<QMessageBox> m_box;
    std::optional<UpdateInfo> m_waiting;
    QTimer m_retry;
};

} // namespace balcor
