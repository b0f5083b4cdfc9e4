#pragma once

#include "widgets/overlay_dialog.h"

class QLabel;
class QPushButton;

namespace balcor {

/// A modal message over the window: a centred title, a message and one button. The button and a
/// click outside the card both close it.
class MessageDialog final : public OverlayDialog
{
    Q_OBJECT
public:
    MessageDialog(QWidget *window, const QString &title, const QString &message,
                  const QString &buttonLabel);
};

} // namespace balcor
