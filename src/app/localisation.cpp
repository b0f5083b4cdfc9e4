#include "app/localisation.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace balcor {

void installPortuguese(QApplication &app)
{
    const QLocale brazil(QLocale::Portuguese, QLocale::Brazil);
    QLocale::setDefault(brazil);
    app.setLayoutDirection(Qt::LeftToRight);
    auto *translator = new QTranslator(&app);
    if (translator->load(brazil, QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(translator);
    else
        qWarning("balcor: Qt's Portuguese translations (qtbase_pt_BR.qm) were not found");
}

} // namespace balcor
