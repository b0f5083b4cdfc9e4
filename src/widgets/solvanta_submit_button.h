#pragma once

#include <QColor>
#include <QPushButton>

#include <functional>

namespace balcor {

class Spinner;

/// A full-width raised button (35 pixels high, elevation 2). Without an action it is disabled and
/// drawn in the disabled colour; it shows either a label or a busy indicator.
class SolvantaSubmitButton final : public QPushButton
{
    Q_OBJECT
public:
    SolvantaSubmitButton(std::function<void()> onPressed, const QString &label, QColor color,
                         QColor disabledColor, QColor textColor, QWidget *parent = nullptr);

    /// Changes the action (none disables the button) and what it shows; busy draws a spinner in
    /// place of the label.
    void setState(std::function<void()> onPressed, bool busy);
    bool isBusy() const;
    QColor currentColor() const;

private:
    void restyle();

    std::function<void()> m_onPressed;
    QString m_label;
    QColor m_color;
    QColor m_disabledColor;
    QColor m_textColor;
    Spinner *m_spinner;
};

} // namespace balcor
