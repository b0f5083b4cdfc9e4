#pragma once

#include <QColor>
#include <QWidget>

class QLineEdit;

namespace balcor {

class TextHolder;

/// An outlined single-line field with a floating caption: the caption sits inside the empty field
/// and moves above the text once the field has the focus or content.
class SolvantaTextFormField final : public QWidget
{
    Q_OBJECT
public:
    SolvantaTextFormField(const QString &label, TextHolder &controller, QColor borderColor,
                          QColor focusedBorderColor, QColor fillColor, bool obscureText,
                          bool autofocus, QWidget *parent = nullptr);

    QLineEdit *lineEdit() const { return m_edit; }
    QString label() const { return m_label; }
    /// The outline colour drawn now (depends on the focus).
    QColor currentBorderColor() const;
    /// Whether the caption is drawn above the text (focus or content) rather than inside.
    bool labelFloats() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QString m_label;
    QColor m_border;
    QColor m_focusedBorder;
    QColor m_fill;
    bool m_autofocus;
    bool m_focusTaken = false;
    QLineEdit *m_edit;
};

} // namespace balcor
