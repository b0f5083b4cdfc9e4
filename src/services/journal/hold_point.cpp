#include "services/journal/hold_point.h"

namespace balcor {

namespace {

HoldHook &hook()
{
    static HoldHook installed;
    return installed;
}

} // namespace

void setHoldHook(HoldHook installed)
{
    hook() = std::move(installed);
}

QCoro::Task<> holdPoint(const char *name)
{
    if (!hook())
        co_return;
    // A copy: the hook may be replaced while this point waits.
    const HoldHook held = hook();
    co_await held(name);
}

} // namespace balcor
