#pragma once

#include "models/store_codec.h"
#include "platform/key_protector.h"
#include "platform/local_store.h"

#include <QTemporaryDir>

#include <memory>

namespace balcor::test {

/// The record codecs as start-up registers them.
const StoreCodecs &appCodecs();

/// Opens the real store (SQLite file, system keyring) in `dir`, named as the app names it.
std::unique_ptr<LocalStore> openStore(const QString &dir);

/// A store in a fresh temporary folder, installed as the app's shared store while it lives.
class ScopedAppStore
{
public:
    ScopedAppStore();
    ~ScopedAppStore();
    LocalStore &store() { return *m_store; }
    QString dir() const { return m_dir.path(); }
    /// Closes and opens the store again (what a restart does).
    void reopen();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<LocalStore> m_store;
};

} // namespace balcor::test
