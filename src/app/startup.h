#pragma once

#include "app/balcor_emissor.h"
#include "app/update_notice.h"
#include "models/store_codec.h"
#include "platform/local_store.h"
#include "platform/update_checker.h"
#include "services/settings.h"

#include <QPointer>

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
    QPointer<UpdateNotice> updateNotice; // a child of the shell

    RunningApp() = default;
    RunningApp(const RunningApp &) = delete;
    RunningApp &operator=(const RunningApp &) = delete;
    ~RunningApp();
};

/// The start-up sequence after the toolkit is up: arm the update checker (feed URL, a check now
/// in the background, hourly checks; a feed URL it refuses turns update checks off), register the
/// record codecs, open the store "balcor_emissor" in the documents folder, show the shell. Any
/// other failure raises and nothing is shown.
std::unique_ptr<RunningApp> startUp(const Settings &settings, KeyProtector &keys,
                                    BalcorEmissor::ScreenFactory screens);

} // namespace balcor
