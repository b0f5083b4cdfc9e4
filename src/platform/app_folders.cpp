#include "platform/app_folders.h"

#include <QCoreApplication>
#include <QStandardPaths>

namespace balcor {

namespace {

QString &programOverride()
{
    static QString folder;
    return folder;
}

} // namespace

QString AppFolders::documents()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString AppFolders::applicationSupport()
{
    // Local, not roaming: the archive belongs to this computer's SAT device.
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

QString AppFolders::program()
{
    if (!programOverride().isEmpty())
        return programOverride();
    return QCoreApplication::applicationDirPath();
}

void AppFolders::setProgram(const QString &folder)
{
    programOverride() = folder;
}

} // namespace balcor
