#include "app/store_recovery.h"

#include "platform/app_folders.h"

#include <QDir>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>

namespace balcor {

std::unique_ptr<RunningApp> startUpOrRecover(const Settings &settings, KeyProtector &keys,
                                             BalcorEmissor::ScreenFactory screens,
                                             const AskStoreRecovery &ask)
{
    for (;;) {
        try {
            return startUp(settings, keys, screens);
        } catch (const StoreError &e) {
            if (e.reason() != StoreError::Reason::Damaged
                && e.reason() != StoreError::Reason::KeyUnavailable)
                throw;
            const QString folder = storeFolder(settings);
            const QString file = QDir(folder).filePath(storeName());
            std::fprintf(stderr, "balcor: the store %s cannot be opened: %s\n",
                         qUtf8Printable(file), e.what());
            switch (ask(e, file)) {
            case StoreRecovery::Retry:
                continue;
            case StoreRecovery::StartAfresh: {
                const QString aside = LocalStore::setAside(folder, storeName());
                std::fprintf(stderr, "balcor: the store was set aside as %s; starting a new one\n",
                             qUtf8Printable(aside));
                continue;
            }
            case StoreRecovery::Quit:
                throw;
            }
        }
    }
}

StoreRecovery askStoreRecovery(const StoreError &error, const QString &storeFile)
{
    const bool keyMissing = error.reason() == StoreError::Reason::KeyUnavailable;
    QMessageBox box(QMessageBox::Warning, BalcorEmissor::applicationTitle(),
                    QStringLiteral("Não foi possível abrir os dados locais do Balcor Emissor."));
    QString advice = error.userMessage() + QStringLiteral("\n\n");
    if (keyMissing)
        advice += QStringLiteral("Se o cofre de senhas do sistema estiver bloqueado, desbloqueie-o "
                                 "e tente de novo. ");
    advice += QStringLiteral(
                      "Para continuar trabalhando, o arquivo pode ser guardado à parte (ele não é "
                      "apagado) "
                      "e o programa começa com dados locais novos: será preciso entrar de novo. "
                      "Cupons "
                      "que aguardavam sincronização com o servidor devem ser conferidos; as cópias "
                      "deles estão em %1.")
                      .arg(QDir::toNativeSeparators(AppFolders::applicationSupport()));
    box.setInformativeText(advice);
    box.setDetailedText(QStringLiteral("Arquivo: ") + QDir::toNativeSeparators(storeFile)
                        + QStringLiteral("\n") + QString::fromUtf8(error.what()));
    QPushButton *retry = nullptr;
    if (keyMissing)
        retry = box.addButton(QStringLiteral("Tentar de novo"), QMessageBox::AcceptRole);
    QPushButton *afresh = box.addButton(QStringLiteral("Começar com dados novos"),
                                        QMessageBox::DestructiveRole);
    QPushButton *quit = box.addButton(QStringLiteral("Sair"), QMessageBox::RejectRole);
    box.setDefaultButton(retry ? retry : quit);
    box.setEscapeButton(quit);
    box.exec();
    if (retry && box.clickedButton() == retry)
        return StoreRecovery::Retry;
    if (box.clickedButton() == afresh)
        return StoreRecovery::StartAfresh;
    return StoreRecovery::Quit;
}

} // namespace balcor
