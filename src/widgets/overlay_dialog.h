#pragma once

#include <QDialog>

class QFrame;

namespace balcor {

/// A modal dialog drawn as a white card over the dimmed window: it covers the whole window, so
/// that a click anywhere outside the card closes it (reject), and keeps the card centred. The
/// subclasses fill card() and say how large it is.
class OverlayDialog : public QDialog
{
    Q_OBJECT
public:
    /// `cardName` is the card's object name (its style sheet selects it by that name).
    OverlayDialog(QWidget *window, const QString &cardName);

protected:
    QFrame *card() const { return m_card; }
    /// The card's size in a dialog of the window's size; by default its size hint within its
    /// minimum and maximum sizes.
    virtual QSize cardSize() const;

    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeCard();

    QFrame *m_card;
};

} // namespace balcor
