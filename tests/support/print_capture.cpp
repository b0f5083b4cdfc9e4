#include "support/print_capture.h"

#include "support/test_paths.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTest>

namespace balcor::test {

namespace {

QString captureDir()
{
    return qEnvironmentVariable("BALCOR_CAPTURE_DIR");
}

} // namespace

bool PrintCapture::available()
{
    return !qEnvironmentVariableIsEmpty("CUPS_SERVER") && !captureDir().isEmpty();
}

const char *PrintCapture::skipReason()
{
    return "needs the private print queue: CUPS_SERVER and BALCOR_CAPTURE_DIR are unset. Run "
           "through scripts/test, or in bash: source scripts/lib/cupsd.sh; balcor_capture_start "
           "<build>/tools/capture-printer/balcor-capture-printer DIR; balcor_cupsd_start "
           "$BALCOR_CAPTURE_PORT";
}

QSet<QString> PrintCapture::jobs()
{
    const QStringList names
            = QDir(captureDir()).entryList({QStringLiteral("job-*.bin")}, QDir::Files);
    return QSet<QString>(names.begin(), names.end());
}

int PrintCapture::waitForJobs(const QSet<QString> &before, const QByteArray &expected, int count)
{
    const QDeadlineTimer deadline(30000);
    QSet<QString> checked = before;
    int matching = 0;
    while (matching < count && !deadline.hasExpired()) {
        for (const QString &name : jobs()) {
            if (checked.contains(name))
                continue;
            checked.insert(name);
            if (readFile(QDir(captureDir()).filePath(name)) == expected)
                ++matching;
        }
        if (matching < count)
            QTest::qWait(50);
    }
    return matching;
}

bool PrintCapture::waitForJobContaining(const QSet<QString> &before, const QByteArray &part)
{
    const QDeadlineTimer deadline(30000);
    QSet<QString> checked = before;
    while (!deadline.hasExpired()) {
        for (const QString &name : jobs()) {
            if (checked.contains(name))
                continue;
            checked.insert(name);
            if (readFile(QDir(captureDir()).filePath(name)).contains(part))
                return true;
        }
        QTest::qWait(50);
    }
    return false;
}

bool PrintCapture::waitForJob(const QSet<QString> &before, const QByteArray &expected,
                              QString *seen)
{
    const QDeadlineTimer deadline(30000);
    QSet<QString> checked = before;
    while (!deadline.hasExpired()) {
        for (const QString &name : jobs()) {
            if (checked.contains(name))
                continue;
            checked.insert(name);
            const QByteArray got = readFile(QDir(captureDir()).filePath(name));
            if (got == expected)
                return true;
            if (seen)
                *seen += QStringLiteral("%1 (%2 bytes) ").arg(name).arg(got.size());
        }
        QTest::qWait(50);
    }
    return false;
}

} // namespace balcor::test
