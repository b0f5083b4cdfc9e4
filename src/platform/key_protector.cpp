#include "platform/key_protector.h"

#include <QEventLoop>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace balcor {

namespace {

const QString &serviceName()
{
    static const QString name = QStringLiteral("Balcor Emissor");
    return name;
}

// Runs a keychain job to completion; false when it did not finish in time.
bool runJob(QKeychain::Job &job, int timeoutMs)
{
    job.setAutoDelete(false);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    job.start();
    if (!finished)
        loop.exec();
    return finished;
}

} // namespace

std::optional<QByteArray> KeychainKeyProtector::readKey(const QString &id)
{
    QKeychain::ReadPasswordJob job(serviceName());
    job.setInsecureFallback(false);
    job.setKey(id);
    if (!runJob(job, m_timeoutMs))
        throw KeyStoreError("the system keyring did not answer in time");
    if (job.error() == QKeychain::EntryNotFound)
        return std::nullopt;
    if (job.error() != QKeychain::NoError)
        throw KeyStoreError("system keyring error " + std::to_string(job.error()) + ": "
                            + job.errorString().toStdString());
    return job.binaryData();
}

void KeychainKeyProtector::writeKey(const QString &id, const QByteArray &key)
{
    QKeychain::WritePasswordJob job(serviceName());
    job.setInsecureFallback(false);
    job.setKey(id);
    job.setBinaryData(key);
    if (!runJob(job, m_timeoutMs))
        throw KeyStoreError("the system keyring did not answer in time");
    if (job.error() != QKeychain::NoError)
        throw KeyStoreError("system keyring error " + std::to_string(job.error()) + ": "
                            + job.errorString().toStdString());
}

} // namespace balcor
