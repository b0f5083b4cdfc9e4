#pragma once

#include <QDialog>

class QFrame;
class QLabel;
class QPushButton;

namespace balcor {

/// A modal message over the window: a centred title, a message and one button. The button and a
/// click outside the card both close it.
class MessageDialog final : public QDialog
{
    Q_OBJECT
public:
    MessageDialog(QWidget *window, const QString &title, const QString &message,
                  const QString &buttonLabel);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QFrame *m_card;
};

} // namespace balcor
