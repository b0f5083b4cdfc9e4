#include "app/startup.h"

#include "app/update_notice.h"
#include "build_config.h"
#include "controllers/printer_controller.h"
#include "models/record_adapters.h"
#include "services/journal/fiscal_journal.h"
#include "services/storage_service.h"

#include <QThreadPool>

namespace balcor {

RunningApp::~RunningApp()
{
    shell.reset();
    // Work on worker threads may still use the store or its codecs (a sign-in encoding its
    // catalogue): it ends before they go. QCoreApplication waits for the same work on its way out.
    QThreadPool::globalInstance()->waitForDone();
    // A spooler call that hangs must not keep the store locked for ever; a journal write under
    // way gets to the disk first.
    if (!PrinterController::waitForPrintJobs(5000))
        qWarning("balcor: a print job is still hanging at exit; it is left behind");
    FiscalJournal::waitForWrites(10000);
    StorageService::install(nullptr);
    store.reset(); // flushes pending writes before the codecs go
}

std::unique_ptr<RunningApp> startUp(const Settings &settings, KeyProtector &keys,
                                    BalcorEmissor::ScreenFactory screens)
{
    auto app = std::make_unique<RunningApp>();

    app->updates = std::make_unique<UpdateChecker>(QString::fromUtf8(build::kVersion));
    // A release found before the window exists waits for it.
    auto pending = std::make_shared<std::optional<UpdateInfo>>();
    QObject::connect(app->updates.get(), &UpdateChecker::updateAvailable, app->updates.get(),
                     [pending, running = app.get()](const UpdateInfo &info) {
                         if (running->updateNotice)
                             running->updateNotice->offer(info);
                         else
                             *pending = info;
                     });
    // Update checks must never keep the shop from selling: a feed URL the checker refuses only
    // turns them off, with a line in the diagnostic output.
    try {
        app->updates->setFeedUrl(settings.updateFeedUrl);
        app->updates->checkInBackground();
        app->updates->setCheckInterval(3600);
    } catch (const UpdateCheckerError &e) {
        qWarning().noquote() << "balcor: update checks are off:" << e.what();
    }

    app->codecs = std::make_unique<StoreCodecs>();
    registerRecordAdapters(*app->codecs);

    // The window is built while the keyring looks for the store's key, and shown only once the
    // store is open: a store that cannot be opened ends start-up with the window never shown.
    std::unique_ptr<BalcorEmissor> shell;
    const auto buildShell = [&] {
        shell = std::make_unique<BalcorEmissor>(std::move(screens));
    };
    app->store
            = LocalStore::open(storeFolder(settings), storeName(), *app->codecs, keys, buildShell);
    StorageService::install(app->store.get());
    if (!shell)
        buildShell();

    app->shell = std::move(shell);
    app->shell->show();
    app->shell->activateWindow();
    app->updateNotice = new UpdateNotice(app->shell.get());
    if (*pending)
        app->updateNotice->offer(**pending);
    return app;
}

} // namespace balcor
