#pragma once

#include "app/startup.h"

#include <functional>

namespace balcor {

/// What the user chose when the store could not be opened.
enum class StoreRecovery {
    Retry, // try again (after unlocking the system's keyring, say)
    StartAfresh, // set the old file aside and start with a new, empty store
    Quit,
};

/// Asks the user what to do about `error`; `storeFile` is the file that could not be opened.
using AskStoreRecovery
        = std::function<StoreRecovery(const StoreError &error, const QString &storeFile)>;

/// startUp, with a way forward when the store cannot be read: when it is damaged or its key is
/// not available, `ask` decides between trying again, setting the file aside (it is kept, never
/// deleted) and starting with a new store, which means signing in again, or giving up, which
/// raises the error. A store in use by another process, or one that cannot be written, is
/// raised at once: a new file would not help.
std::unique_ptr<RunningApp> startUpOrRecover(const Settings &settings, KeyProtector &keys,
                                             BalcorEmissor::ScreenFactory screens,
                                             const AskStoreRecovery &ask);

/// The question as a message box of its own (there is no window yet).
StoreRecovery askStoreRecovery(const StoreError &error, const QString &storeFile);

} // namespace balcor
