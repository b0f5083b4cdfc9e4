#pragma once

#include <QWidget>

class QLabel;

namespace balcor {

/// A screen-filling busy indicator: a turning circle above a caption, centred.
class LoadingPage final : public QWidget
{
    Q_OBJECT
public:
    explicit LoadingPage(const QString &text, QWidget *parent = nullptr);
    QString text() const;

private:
    QLabel *m_caption;
};

} // namespace balcor
