#include "services/io_service.h"

#include "platform/app_folders.h"

#include <QDir>
#include <QSaveFile>

#include <cstdio>

namespace balcor {

using namespace Qt::StringLiterals;

bool IoService::write(const QString &name, const QString &content)
{
    return write(name, content.toUtf8());
}

bool IoService::write(const QString &name, const QByteArray &bytes)
{
    const QString path = _localFile(name);
    // Written beside and renamed over the old file: a crash leaves the old copy or the new one,
    // never half of a document.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        std::fprintf(stderr, "balcor: the archive file %s could not be written: %s\n",
                     qUtf8Printable(path), qUtf8Printable(file.errorString()));
        std::fflush(stderr);
        return false;
    }
    return true;
}

QString IoService::_localFile(const QString &name)
{
    const QString path = _localPath() + u'/' + name;
    std::fprintf(stderr, "balcor: archive file %s\n", qUtf8Printable(path));
    std::fflush(stderr);
    return path;
}

QString IoService::_localPath()
{
    const QString path = AppFolders::applicationSupport();
    QDir().mkpath(path);
    return path;
}

} // namespace balcor
