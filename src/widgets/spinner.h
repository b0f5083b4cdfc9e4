#pragma once

#include <QTimer>
#include <QWidget>

namespace balcor {

/// An indeterminate circular progress indicator: an arc that turns while the widget is visible.
class Spinner final : public QWidget
{
    Q_OBJECT
public:
    explicit Spinner(QWidget *parent = nullptr, int diameter = 36);
    QSize sizeHint() const override;
    int angle() const { return m_angle; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_diameter;
    int m_angle = 0;
    QTimer m_timer;
};

} // namespace balcor
