#pragma once

#include <qcoro/qcorotask.h>

#include <functional>

namespace balcor {

/// Named points of the fiscal flows where a test holds one flow while another action runs, to
/// prove what that interleaving leaves behind (the crash points kill at a step; these wait at
/// one). Without a hook a hold point goes on at once; the program never installs one.
using HoldHook = std::function<QCoro::Task<>(const char *name)>;

/// Installs the hook every hold point awaits (an empty one removes it).
void setHoldHook(HoldHook hook);

/// Awaits the hook, if any, with the point's name.
QCoro::Task<> holdPoint(const char *name);

} // namespace balcor
