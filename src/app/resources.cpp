#include "app/resources.h"

#include <QtGlobal>

// Q_INIT_RESOURCE must be used outside any namespace.
static void initAssets()
{
    Q_INIT_RESOURCE(assets);
}

namespace balcor {

void initResources()
{
    static const bool done = [] {
        initAssets();
        return true;
    }();
    Q_UNUSED(done);
}

} // namespace balcor
