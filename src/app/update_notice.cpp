#include "app/update_notice.h"

#include "services/url_policy.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>

namespace balcor {

void showUpdateDialog(QWidget *window, const UpdateInfo &info)
{
    auto *box = new QMessageBox(window);
    box->setObjectName(QStringLiteral("updateDialog"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(QStringLiteral("Atualização disponível"));
    box->setText(QStringLiteral("A versão %1 do Balcor Emissor está disponível.%2")
                         .arg(info.displayVersion,
                              info.critical ? QStringLiteral(" Esta é uma atualização importante.")
                                            : QString()));
    if (!info.notes.isEmpty())
        box->setInformativeText(info.notes);
    QPushButton *open = nullptr;
    // Only a page we would fetch ourselves is offered: https (or this machine in the demo).
    if (isAllowedServiceUrl(info.downloadPage))
        open = box->addButton(QStringLiteral("Abrir página de download"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Agora não"), QMessageBox::RejectRole);
    const QUrl page = info.downloadPage;
    QObject::connect(box, &QMessageBox::buttonClicked, box, [open, page](QAbstractButton *b) {
        if (open && b == open)
            QDesktopServices::openUrl(page);
    });
    box->open();
}

} // namespace balcor
