#pragma once

#include "controllers/navigation.h"

#include <QObject>

namespace balcor {

/// Base of every screen's controller: it is created with its screen, lives as long as it, and
/// tells it to draw again after a change.
class ScreenController : public QObject
{
    Q_OBJECT
public:
    explicit ScreenController(Navigation &navigation, QObject *parent = nullptr)
        : QObject(parent)
        , m_navigation(navigation)
    { }

    Navigation &navigation() const { return m_navigation; }

Q_SIGNALS:
    /// The controller's state changed; the screen redraws.
    void changed();

protected:
    void update() { Q_EMIT changed(); }

private:
    Navigation &m_navigation;
};

} // namespace balcor
