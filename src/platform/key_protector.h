#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace balcor {

/// The operating system's secret store is unavailable or refused a request.
class KeyStoreError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Keeps secret keys outside the files they protect, in a store the operating system guards for
/// the signed-in user (Credential Manager on Windows, the Secret Service on Linux).
class KeyProtector
{
public:
    virtual ~KeyProtector() = default;
    /// The key saved under this id, or nothing when none was ever saved. Raises KeyStoreError.
    virtual std::optional<QByteArray> readKey(const QString &id) = 0;
    /// Saves (or replaces) the key under this id. Raises KeyStoreError.
    virtual void writeKey(const QString &id, const QByteArray &key) = 0;
};

/// KeyProtector over QtKeychain. Calls block (with a local event loop) until the keychain answers
/// or the timeout passes; a desktop keyring may prompt the user to unlock it, hence the long wait.
class KeychainKeyProtector final : public KeyProtector
{
public:
    explicit KeychainKeyProtector(int timeoutMs = 120000)
        : m_timeoutMs(timeoutMs)
    { }
    std::optional<QByteArray> readKey(const QString &id) override;
    void writeKey(const QString &id, const QByteArray &key) override;

private:
    int m_timeoutMs;
};

} // namespace balcor
