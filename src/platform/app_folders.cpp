#include "platform/app_folders.h"

#include <QStandardPaths>

namespace balcor {

QString AppFolders::documents()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString AppFolders::applicationSupport()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

} // namespace balcor
