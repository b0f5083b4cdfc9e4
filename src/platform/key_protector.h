#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

namespace balcor {

/// The operating system's secret store is unavailable or refused a request.
class KeyStoreError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A key being read: calling it waits for the answer and gives what readKey() gives, or raises
/// what it raises. Safe to drop unanswered.
using PendingKey = std::function<std::optional<QByteArray>()>;

/// Keeps secret keys outside the files they protect, in a store the operating system guards for
/// the signed-in user (Credential Manager on Windows, the Secret Service on Linux).
class KeyProtector
{
public:
    virtual ~KeyProtector() = default;
    /// The key saved under this id, or nothing when none was ever saved. Raises KeyStoreError.
    virtual std::optional<QByteArray> readKey(const QString &id) = 0;
    /// Starts reading the key, so that the caller can do other work meanwhile. By default the
    /// read happens when the answer is asked for.
    virtual PendingKey beginReadKey(const QString &id)
    {
        return [this, id] {
            return readKey(id);
        };
    }
    /// Saves (or replaces) the key under this id. Raises KeyStoreError.
    virtual void writeKey(const QString &id, const QByteArray &key) = 0;
};

/// KeyProtector over QtKeychain. The keychain is asked on a thread of its own, shared by all
/// protectors, so the caller's thread is free while it answers (start-up builds its window
/// meanwhile) and its event loop is not re-entered. Calls wait until the keychain answers or the
/// timeout passes; a desktop keyring may prompt the user to unlock it, hence the long wait.
class KeychainKeyProtector final : public KeyProtector
{
public:
    explicit KeychainKeyProtector(int timeoutMs = 120000)
        : m_timeoutMs(timeoutMs)
    { }

    std::optional<QByteArray> readKey(const QString &id) override;
    void writeKey(const QString &id, const QByteArray &key) override;
    PendingKey beginReadKey(const QString &id) override;

private:
    /// Runs the request on the keychain thread; the returned call waits for its answer.
    template<typename Result>
    std::function<Result()> onKeychainThread(std::function<Result()> request);

    int m_timeoutMs;
};

} // namespace balcor
