#pragma once

#include <QWidget>

namespace balcor {

/// The background layer of the recovery screen: two soft gradient discs in the theme's primary
/// and secondary colours, one on the left edge low down, one on the top-right corner.
class ShapesPainter final : public QWidget
{
    Q_OBJECT
public:
    explicit ShapesPainter(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace balcor
