#include "support/test_paths.h"

#include <QFile>
#include <QtGlobal>

namespace balcor::test {

namespace {
QString fromEnv(const char *name)
{
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty())
        qFatal("environment variable %s is not set (run the tests through ctest)", name);
    return value;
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
