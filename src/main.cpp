#include "app/first_paint_probe.h"
#include "app/localisation.h"
#include "app/screens.h"
#include "app/startup.h"
#include "app/store_recovery.h"
#include "build_config.h"
#include "platform/console.h"
#include "platform/key_protector.h"
#include "platform/library_loader.h"
#include "platform/termination_signals.h"
#include "services/settings.h"
#include "widgets/theme.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>

using namespace balcor;
using namespace Qt::StringLiterals;

namespace {

// Nobody can see a dialog on the offscreen platform (tests, scripted runs): stderr is enough.
void reportStartupFailure(const QString &message, const QString &detail)
{
    platform::writeText(stderr,
                        QString(u"balcor: start-up failed: "_s + detail + u'\n').toStdString());
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return;
    QMessageBox box(QMessageBox::Critical, BalcorEmissor::applicationTitle(),
                    QStringLiteral("Não foi possível iniciar o Balcor Emissor."));
    box.setInformativeText(message);
    box.setDetailedText(detail);
    box.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    platform::connectStandardStreams();
    // Before anything loads a library by name: none may come from the working directory or PATH.
    if (!platform::restrictLibrarySearch())
        std::fprintf(stderr, "balcor: the library search could not be restricted\n");
    FirstPaintProbe probe;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Balcor Emissor"));
    QApplication::setOrganizationName(QStringLiteral("Balcor"));
    QApplication::setApplicationVersion(QString::fromUtf8(build::kVersion));
    quitOnTerminationSignals(app);
    installPortuguese(app);
    theme::apply(app);

    const QStringList args = QApplication::arguments();
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        // In a Windows console the accents must come out as written, whatever its code page.
        platform::writeText(stdout,
                            QString(u"Uso: balcor-emissor [opções]\n\n"_s + Settings::helpText())
                                    .toStdString());
        return 0;
    }

    std::unique_ptr<RunningApp> running;
    try {
        const Settings settings
                = Settings::load(args,
                                 QDir(QApplication::applicationDirPath())
                                         .filePath(QStringLiteral("balcor-emissor.ini")));
        Settings::setCurrent(settings);
        static KeychainKeyProtector keys;
        // Nobody can answer a question on the offscreen platform: there, a store that cannot be
        // read stops start-up as any other failure.
        const bool canAsk = QGuiApplication::platformName() != QLatin1String("offscreen");
        running = startUpOrRecover(
                settings, keys, &createScreen, [canAsk](const StoreError &e, const QString &file) {
                    return canAsk ? askStoreRecovery(e, file) : StoreRecovery::Quit;
                });
    } catch (const StoreError &e) {
        reportStartupFailure(e.userMessage(), QString::fromUtf8(e.what()));
        return 2;
    } catch (const std::exception &e) {
        reportStartupFailure(QStringLiteral("Verifique a instalação e as configurações."),
                             QString::fromUtf8(e.what()));
        return 2;
    }
    if (FirstPaintProbe::requested())
        probe.install(running->shell.get());
    const int code = QApplication::exec();
    running.reset();
    return code;
}
