#pragma once

#include "app/balcor_emissor.h"
#include "models/store_codec.h"
#include "platform/local_store.h"
#include "platform/update_checker.h"
#include "services/settings.h"

#include <memory>

namespace balcor {

class KeyProtector;

/// Everything start-up brings up, alive until the program ends. Dropping it closes the window,
/// then writes what the store still has pending.
struct RunningApp
{
    std::unique_ptr<UpdateChecker> updates;
    std::unique_ptr<StoreCodecs> codecs;
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<BalcorEmissor> shell;

    RunningApp() = default;
    RunningApp(const RunningApp &) = delete;
    RunningApp &operator=(const RunningApp &) = delete;
    ~RunningApp();
};

/// The start-up sequence after the toolkit is up: arm the update checker (feed URL, a check now
/// in the background, hourly checks), register the record codecs, open the store "balcor_emissor"
/// in the documents folder, show the shell. Any failure raises and nothing is shown.
std::unique_ptr<RunningApp> startUp(const Settings &settings, KeyProtector &keys,
                                    BalcorEmissor::ScreenFactory screens);

} // namespace balcor
