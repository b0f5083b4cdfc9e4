#pragma once

#include "models/store_codec.h"
#include "models/store_value.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>

namespace balcor {

class KeyProtector;

/// Why the store could not be opened; userMessage() is the Portuguese text for the shop employee.
class StoreError : public std::runtime_error
{
public:
    enum class Reason {
        InUse, // another process holds the store
        Damaged, // the file is not a store, fails authentication, or a value does not decode
        KeyUnavailable, // the system keyring does not answer or has lost the store's key
        Io, // the folder or file cannot be created or written
    };
    StoreError(Reason reason, const std::string &detail);
    Reason reason() const { return m_reason; }
    QString userMessage() const;

private:
    Reason m_reason;
};

/// The persistent key-value store of the signed-in state: one SQLite file, every value encrypted
/// (XChaCha20-Poly1305, the key name as associated data) under a data key held by the system
/// keyring. Values live in memory; put() is visible at once and reaches the disk on a writer
/// thread, in put order. The file is locked against other processes while the store is open.
class LocalStore
{
public:
    /// Opens (or creates) "<directory>/<name>" and reads every stored value. Raises StoreError.
    /// `whileKeyIsRead`, when given, is run once while the keyring looks for the data key (work
    /// that can overlap the wait), unless the file fails before; what it raises ends the open.
    static std::unique_ptr<LocalStore> open(const QString &directory, const QString &name,
                                            const StoreCodecs &codecs, KeyProtector &keys,
                                            const std::function<void()> &whileKeyIsRead = {});
    /// What a store holds, read at one moment.
    struct Contents
    {
        QString filePath;
        QHash<QString, StoreValue> values;
        QHash<QString, QByteArray> journal; // the fiscal journal's rows, by id
    };
    /// Reads "<directory>/<name>" by the rules of open() without writing anything: the file is
    /// opened read-only, no table is created, no key is made or stored in the keyring, and the
    /// file is closed before this returns. A store that never got its key, or was made before
    /// the fiscal journal existed, reads as empty (or without journal rows). For tools that
    /// inspect a shop's store. Raises StoreError: InUse while a program holds the store, Io when
    /// there is no such file, Damaged, KeyUnavailable.
    static Contents readOnly(const QString &directory, const QString &name,
                             const StoreCodecs &codecs, KeyProtector &keys);
    /// Moves a store that cannot be opened (damaged, or its key lost) out of the way, with its
    /// journal, as "<name>.danificado-<date>-<time>" in the same folder, so that the next open()
    /// starts a new one while the old file stays for support. Returns the new path. Raises
    /// StoreError (Io) when the file cannot be moved; does nothing and returns an empty text
    /// when there is no such file.
    static QString setAside(const QString &directory, const QString &name);

    /// Writes whatever is still pending, then closes the file.
    ~LocalStore();

    LocalStore(const LocalStore &) = delete;
    LocalStore &operator=(const LocalStore &) = delete;

    /// The value last put under the key (the very object), or nothing.
    StoreValue get(const QString &key) const;
    /// Replaces the value; the disk write follows on the writer thread.
    void put(const QString &key, StoreValue value);
    /// put() of a value whose bytes the caller encoded beforehand with codecs(), for a large
    /// value encoded on a worker thread while nothing else could reach its records.
    void putEncoded(const QString &key, StoreValue value, QByteArray plain);
    /// The codecs the store encodes values with; encode() is safe on any thread.
    const StoreCodecs &codecs() const { return m_codecs; }
    /// Blocks until every put made so far has been written (or has failed for good).
    void flush();
    /// flush() for another thread, safe to call even after the store has closed (it then
    /// returns at once, everything having been written at the close).
    std::function<void()> flusher() const;

    /// Writes one row of the fiscal journal (its bytes are encrypted like every value) and
    /// returns only once it is committed and synced, after every put made before it. Safe on any
    /// thread. Raises StoreError (Io) when the row could not be written: the caller must not go on
    /// as if it were.
    void writeJournal(const QString &id, QByteArray plain);
    /// writeJournal() for another thread, safe after the store has closed (it then raises).
    std::function<void(const QString &, QByteArray)> journalWriter() const;
    /// Every journal row, by id, as last written.
    QHash<QString, QByteArray> journal() const;
    /// Deletes journal rows, in one transaction queued behind every put and row written before
    /// it, and returns once it is committed. Raises StoreError (Io) when it was not: then every
    /// row is still there.
    void removeJournal(const QStringList &ids);
    /// removeJournal() for another thread, safe after the store has closed (it then raises).
    std::function<void(const QStringList &)> journalRemover() const;
    /// Makes every later writeJournal() fail as a full or broken disk would; tests only.
    void failJournalWritesForTest(bool fail);

    QString filePath() const;
    /// Writes that failed for good since the store was opened (each also went to stderr).
    int failedWrites() const;

private:
    class Engine;
    explicit LocalStore(std::unique_ptr<Engine> engine, QHash<QString, StoreValue> values,
                        const StoreCodecs &codecs);

    // Shared with flushers() handed to other threads, which may outlive the store.
    std::shared_ptr<Engine> m_engine;
    QHash<QString, StoreValue> m_values;
    const StoreCodecs &m_codecs;
};

} // namespace balcor
