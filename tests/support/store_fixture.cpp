#include "support/store_fixture.h"

#include "models/record_adapters.h"
#include "services/storage_service.h"

namespace balcor::test {

const StoreCodecs &appCodecs()
{
    static const StoreCodecs codecs = [] {
        StoreCodecs c;
        registerRecordAdapters(c);
        return c;
    }();
    return codecs;
}

std::unique_ptr<LocalStore> openStore(const QString &dir)
{
    static KeychainKeyProtector keys(20000);
    return LocalStore::open(dir, QStringLiteral("balcor_emissor"), appCodecs(), keys);
}

ScopedAppStore::ScopedAppStore()
    : m_store(openStore(m_dir.path()))
{
    StorageService::install(m_store.get());
}

ScopedAppStore::~ScopedAppStore()
{
    StorageService::install(nullptr);
}

void ScopedAppStore::reopen()
{
    StorageService::install(nullptr);
    m_store.reset();
    m_store = openStore(m_dir.path());
    StorageService::install(m_store.get());
}

} // namespace balcor::test
