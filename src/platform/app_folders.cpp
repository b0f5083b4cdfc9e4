#include "platform/app_folders.h"

#include <QStandardPaths>

namespace balcor {

QString AppFolders::documents()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString AppFolders::applicationSupport()
{
    // Local, not roaming: the archive belongs to this computer's SAT device.
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

} // namespace balcor
