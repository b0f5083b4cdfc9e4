#include "support/test_paths.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

namespace balcor::test {

namespace {
// The folder the test started in, before any test moves the working directory.
const QString startDirectory = QDir::currentPath();

QString fromEnv(const char *name)
{
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty())
        qFatal("environment variable %s is not set (run the tests through ctest)", name);
    // On Windows a path without a drive ("/work/...", as a Unix-hosted build writes it) follows
    // the current drive, which a test may change: it stays on the drive the test started on.
    return QDir(startDirectory).absoluteFilePath(value);
}
} // namespace

QString sharedDir()
{
    return fromEnv("BALCOR_SHARED_DIR");
}
QString testDataDir()
{
    return fromEnv("BALCOR_TEST_DATA");
}
QString binaryDir()
{
    return fromEnv("BALCOR_BINARY_DIR");
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return file.readAll();
}

} // namespace balcor::test
