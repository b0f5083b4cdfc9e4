#include "services/storage_service.h"

#include <stdexcept>

namespace balcor {

namespace {
LocalStore *g_store = nullptr;
}

LocalStore &StorageService::storage()
{
    if (!g_store)
        throw std::logic_error("the local store has not been opened");
    return *g_store;
}

void StorageService::install(LocalStore *store)
{
    g_store = store;
}

} // namespace balcor
