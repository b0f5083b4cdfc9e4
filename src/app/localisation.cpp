#include "app/localisation.h"

#include <QApplication>
#include <QLocale>
#include <QTranslator>

namespace balcor {

QLocale brazilianLocale()
{
    return QLocale(QLocale::Portuguese, QLocale::Brazil);
}

void installPortuguese(QApplication &app)
{
    const QLocale brazil = brazilianLocale();
    QLocale::setDefault(brazil);
    app.setLayoutDirection(Qt::LeftToRight);
    // Compiled into the program, so that no installation can lack it.
    auto *translator = new QTranslator(&app);
    if (translator->load(brazil, QStringLiteral("qtbase"), QStringLiteral("_"),
                         QStringLiteral(":/translations")))
        app.installTranslator(translator);
    else
        qWarning("balcor: Qt's Portuguese translations (qtbase_pt_BR.qm) are missing from the "
                 "program's resources");
}

} // namespace balcor
