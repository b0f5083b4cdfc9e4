#pragma once

#include <QDialog>
#include <QPixmap>

class QFrame;
class QTimer;

namespace balcor {

/// A modal dialog drawn as a white card over the dimmed window: it covers the whole window, so
/// that a click anywhere outside the card closes it (reject), and keeps the card centred. The
/// subclasses fill card() and say how large it is. On a desktop that composes translucent
/// windows the veil is see-through; elsewhere (X11 without a compositor) the dialog paints the
/// window beneath it itself, veiled, so that the screen never turns black.
class OverlayDialog : public QDialog
{
    Q_OBJECT
public:
    /// `cardName` is the card's object name (its style sheet selects it by that name).
    OverlayDialog(QWidget *window, const QString &cardName);

    /// The grey laid over the window beneath.
    static QColor veilColor();
    /// True when the veil is a translucent window that the desktop blends (a compositor).
    bool seeThrough() const { return m_seeThrough; }

protected:
    QFrame *card() const { return m_card; }
    /// The card's size in a dialog of the window's size; by default its size hint within its
    /// minimum and maximum sizes.
    virtual QSize cardSize() const;

    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void placeCard();
    void takeBackdrop();

    QFrame *m_card;
    bool m_seeThrough;
    // Without a compositor: the window beneath as it was last drawn, refreshed while shown so
    // that what changes under the veil (a row's state, a notice) shows through.
    QPixmap m_backdrop;
    QTimer *m_backdropTimer = nullptr;
};

} // namespace balcor
