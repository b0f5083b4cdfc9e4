#include "platform/key_protector.h"

#include <QScopeGuard>
#include <sodium.h>

#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <chrono>
#include <exception>
#include <future>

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

void raiseOnError(const QKeychain::Job &job)
{
    if (job.error() != QKeychain::NoError)
        throw KeyStoreError("system keyring error " + std::to_string(job.error()) + ": "
                            + job.errorString().toStdString());
}

// Both run on the keychain thread.
std::optional<QByteArray> readOnThread(const QString &id, int timeoutMs)
{
    QKeychain::ReadPasswordJob job(serviceName());
    job.setInsecureFallback(false);
    job.setKey(id);
    if (!runJob(job, timeoutMs))
        throw KeyStoreError("the system keyring did not answer in time");
    if (job.error() == QKeychain::EntryNotFound)
        return std::nullopt;
    raiseOnError(job);
    return job.binaryData();
}

bool writeOnThread(const QString &id, const QByteArray &key, int timeoutMs)
{
    QKeychain::WritePasswordJob job(serviceName());
    job.setInsecureFallback(false);
    job.setKey(id);
    job.setBinaryData(key);
    if (!runJob(job, timeoutMs))
        throw KeyStoreError("the system keyring did not answer in time");
    raiseOnError(job);
    return true;
}

// Lives in the keychain thread: one for the whole program, started on first use and left to end
// with the process. The keychain library serves every request in the thread of its first one, so
// that thread must outlive all of them.
QObject *keychainWorker()
{
    static QObject *const worker = [] {
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("keychain"));
        auto *object = new QObject;
        object->moveToThread(thread);
        thread->start();
        return object;
    }();
    return worker;
}

} // namespace

template<typename Result>
std::function<Result()> KeychainKeyProtector::onKeychainThread(std::function<Result()> request)
{
    auto answer = std::make_shared<std::promise<Result>>();
    auto future = std::make_shared<std::future<Result>>(answer->get_future());
    const bool queued = QMetaObject::invokeMethod(
            keychainWorker(),
            [answer, request = std::move(request)] {
                try {
                    answer->set_value(request());
                } catch (...) {
                    answer->set_exception(std::current_exception());
                }
            },
            Qt::QueuedConnection);
    if (!queued)
        throw KeyStoreError("the system keyring cannot be asked");
    // The thread answers within the request's own timeout; the margin covers a thread busy
    // with an earlier request.
    const auto limit = std::chrono::milliseconds(m_timeoutMs) + std::chrono::seconds(5);
    return [future, limit]() -> Result {
        if (!future->valid() || future->wait_for(limit) != std::future_status::ready)
            throw KeyStoreError("the system keyring did not answer in time");
        try {
            return future->get(); // moved out: no copy of a key stays behind
        } catch (const std::future_error &) { // dropped unrun
            throw KeyStoreError("the system keyring did not answer in time");
        }
    };
}

PendingKey KeychainKeyProtector::beginReadKey(const QString &id)
{
    return onKeychainThread<std::optional<QByteArray>>(
            [id, timeoutMs = m_timeoutMs] { return readOnThread(id, timeoutMs); });
}

std::optional<QByteArray> KeychainKeyProtector::readKey(const QString &id)
{
    return beginReadKey(id)();
}

void KeychainKeyProtector::writeKey(const QString &id, const QByteArray &key)
{
    // The keychain thread gets a copy of its own, wiped there once its job is gone, so that the
    // caller's wipe of its key leaves no copy of it behind.
    auto copy = std::make_shared<QByteArray>(key.constData(), key.size());
    onKeychainThread<bool>([id, copy, timeoutMs = m_timeoutMs] {
        const auto wipeCopy = qScopeGuard([&copy] {
            sodium_memzero(const_cast<char *>(copy->constData()), size_t(copy->size()));
        });
        return writeOnThread(id, *copy, timeoutMs);
    })();
}

} // namespace balcor
