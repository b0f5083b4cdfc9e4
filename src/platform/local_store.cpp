#include "platform/local_store.h"

#include "models/errors.h"
#include "platform/key_protector.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <sodium.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace balcor {

// ---- errors ---------------------------------------------------------------------------------

StoreError::StoreError(Reason reason, const std::string &detail)
    : std::runtime_error(detail)
    , m_reason(reason)
{ }

QString StoreError::userMessage() const
{
    switch (m_reason) {
    case Reason::InUse:
        return QStringLiteral("Os dados locais já estão em uso por outro processo. "
                              "Verifique se o Balcor Emissor já está aberto.");
    case Reason::Damaged:
        return QStringLiteral("O arquivo de dados locais está danificado e não pode ser lido.");
    case Reason::KeyUnavailable:
        return QStringLiteral("A chave de proteção dos dados locais não está disponível no "
                              "cofre de senhas do sistema.");
    case Reason::Io:
        break;
    }
    return QStringLiteral("Não foi possível gravar os dados locais.");
}

namespace {

constexpr int kFormatVersion = 1;
constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Encrypted under the data key at creation; decrypting it proves that the keyring handed back the
// key this file was written with, before any value is trusted.
const char kCheckText[] = "balcor-emissor-store-check";
const char kCheckAd[] = "\x01meta:check";
constexpr int kWriteAttempts = 3;

void ensureSodium()
{
    static const int result = sodium_init();
    if (result < 0)
        throw StoreError(StoreError::Reason::Io, "libsodium could not be initialised");
}

/// The data key in locked, non-swappable memory, wiped when dropped.
class SecretKey
{
public:
    SecretKey()
        : m_bytes(static_cast<unsigned char *>(sodium_malloc(kKeyBytes)))
    {
        if (!m_bytes)
            throw StoreError(StoreError::Reason::Io, "cannot allocate secure memory");
    }
    ~SecretKey() { sodium_free(m_bytes); }
    SecretKey(const SecretKey &) = delete;
    SecretKey &operator=(const SecretKey &) = delete;
    unsigned char *data() { return m_bytes; }
    const unsigned char *data() const { return m_bytes; }

private:
    unsigned char *m_bytes;
};

QByteArray seal(const SecretKey &key, QByteArrayView plain, QByteArrayView ad)
{
    QByteArray out(qsizetype(kNonceBytes + plain.size() + kTagBytes), Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(out.data());
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
            nonce + kNonceBytes, &written, reinterpret_cast<const unsigned char *>(plain.data()),
            static_cast<unsigned long long>(plain.size()),
            reinterpret_cast<const unsigned char *>(ad.data()),
            static_cast<unsigned long long>(ad.size()), nullptr, nonce, key.data());
    out.resize(qsizetype(kNonceBytes + written));
    return out;
}

std::optional<QByteArray> unseal(const SecretKey &key, QByteArrayView sealed, QByteArrayView ad)
{
    if (sealed.size() < qsizetype(kNonceBytes + kTagBytes))
        return std::nullopt;
    const auto *nonce = reinterpret_cast<const unsigned char *>(sealed.data());
    QByteArray plain(sealed.size() - qsizetype(kNonceBytes + kTagBytes), Qt::Uninitialized);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char *>(plain.data()), &written, nullptr,
                nonce + kNonceBytes, static_cast<unsigned long long>(sealed.size()) - kNonceBytes,
                reinterpret_cast<const unsigned char *>(ad.data()),
                static_cast<unsigned long long>(ad.size()), nonce, key.data())
        != 0)
        return std::nullopt;
    plain.resize(qsizetype(written));
    return plain;
}

// Zeroes the bytes where they are, in the buffer every copy of them shares: data() would first
// detach a shared array and zero only the new copy, leaving the original to be freed unwiped.
// Only for bytes no one needs any more (a key once in the engine, a value once sealed).
Q_NEVER_INLINE void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(const_cast<char *>(bytes.constData()), size_t(bytes.size()));
}

// A journal row is bound to its table as well as to its id, so that a row cannot be passed off
// as a value of the same name or the other way round.
QByteArray journalAd(const QString &id)
{
    return QByteArrayLiteral("\x02journal:") + id.toUtf8();
}

/// A prepared statement, finalised when dropped.
class Statement
{
public:
    Statement(sqlite3 *db, const char *sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            m_stmt = nullptr;
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *get() const { return m_stmt; }
    explicit operator bool() const { return m_stmt != nullptr; }

private:
    sqlite3_stmt *m_stmt = nullptr;
};

QByteArrayView columnBlob(sqlite3_stmt *stmt, int column)
{
    const void *data = sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    return {static_cast<const char *>(data), size};
}

StoreError sqliteError(sqlite3 *db, int rc, const std::string &what)
{
    const std::string detail = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return {StoreError::Reason::InUse, detail};
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
        return {StoreError::Reason::Damaged, detail};
    default:
        return {StoreError::Reason::Io, detail};
    }
}

void exec(sqlite3 *db, const char *sql)
{
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw sqliteError(db, rc, sql);
}

} // namespace

// ---- engine: the file, the key and the writer thread ----------------------------------------

class LocalStore::Engine
{
public:
    Engine(sqlite3 *db, QString path)
        : m_db(db)
        , m_path(std::move(path))
    { }

    ~Engine()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        {
            // A flush() waiting on another thread (the device thread waits for the session
            // number) has seen its writes finish: let it leave before the mutex goes.
            std::unique_lock lock(m_mutex);
            m_done.wait(lock, [&] { return m_flushing == 0; });
        }
        sqlite3_close_v2(m_db);
    }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }

    SecretKey &key() { return m_key; }
    sqlite3 *db() const { return m_db; }
    const QString &path() const { return m_path; }

    void enqueue(QString key, QByteArray plain)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back({std::move(key), std::move(plain), false});
            ++m_enqueued;
        }
        m_wake.notify_all();
    }

    // Queued behind every put made before it, written in a transaction of its own batch, and
    // waited for: the caller goes on only once the row is committed (and, with synchronous=FULL,
    // on the disk).
    void writeJournal(const QString &id, QByteArray plain)
    {
        std::unique_lock lock(m_mutex);
        if (m_failJournal)
            throw StoreError(StoreError::Reason::Io, "journal write refused (test fault)");
        // The writer may be gone already: a device call that outlived the program's end must
        // not wait for it forever.
        if (m_stopping)
            throw StoreError(StoreError::Reason::Io, "the local store is closing");
        m_queue.push_back({id, plain, true});
        const quint64 ticket = ++m_enqueued;
        ++m_flushing;
        m_wake.notify_all();
        m_done.wait(lock, [&] { return m_finished >= ticket; });
        --m_flushing;
        m_done.notify_all();
        const bool failed = m_failedTickets.erase(ticket) > 0;
        if (failed) {
            throw StoreError(StoreError::Reason::Io,
                             "the fiscal journal entry " + id.toStdString() + " was not written");
        }
        m_journal.insert(id, std::move(plain));
    }

    // Every id in one batch (one transaction): after a crash all of them are gone or none.
    void removeJournal(const QStringList &ids)
    {
        if (ids.isEmpty())
            return;
        std::unique_lock lock(m_mutex);
        if (m_failJournal)
            throw StoreError(StoreError::Reason::Io, "journal write refused (test fault)");
        if (m_stopping)
            throw StoreError(StoreError::Reason::Io, "the local store is closing");
        const quint64 first = m_enqueued + 1;
        for (const QString &id : ids)
            m_queue.push_back({id, {}, true, true});
        m_enqueued += quint64(ids.size());
        const quint64 last = m_enqueued;
        ++m_flushing;
        m_wake.notify_all();
        m_done.wait(lock, [&] { return m_finished >= last; });
        --m_flushing;
        m_done.notify_all();
        bool failed = false;
        for (quint64 ticket = first; ticket <= last; ++ticket)
            failed = m_failedTickets.erase(ticket) > 0 || failed;
        if (failed)
            throw StoreError(StoreError::Reason::Io, "journal rows were not removed");
        for (const QString &id : ids)
            m_journal.remove(id);
    }

    QHash<QString, QByteArray> journal() const
    {
        std::lock_guard lock(m_mutex);
        return m_journal;
    }

    void loadJournal(QHash<QString, QByteArray> entries)
    {
        std::lock_guard lock(m_mutex);
        m_journal = std::move(entries);
    }

    void failJournalWrites(bool fail)
    {
        std::lock_guard lock(m_mutex);
        m_failJournal = fail;
    }

    void flush()
    {
        std::unique_lock lock(m_mutex);
        const quint64 target = m_enqueued;
        ++m_flushing;
        m_done.wait(lock, [&] { return m_finished >= target; });
        --m_flushing;
        m_done.notify_all();
    }

    int failedWrites() const
    {
        std::lock_guard lock(m_mutex);
        return m_failed;
    }

private:
    struct Pending
    {
        QString key;
        QByteArray plain;
        bool journal = false; // a row of the fiscal journal, not a value
        bool remove = false; // a journal row to delete
    };

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return; // stopping with nothing left: every put is on disk
            std::vector<Pending> batch(std::make_move_iterator(m_queue.begin()),
                                       std::make_move_iterator(m_queue.end()));
            m_queue.clear();
            lock.unlock();
            const bool ok = writeBatch(batch);
            for (auto &p : batch) {
                if (!p.journal)
                    wipe(p.plain); // a journal row's bytes are the caller's, kept in memory
            }
            lock.lock();
            if (!ok) {
                m_failed += int(batch.size());
                for (quint64 i = 0; i < batch.size(); ++i) {
                    if (batch[i].journal)
                        m_failedTickets.insert(m_finished + i + 1);
                }
            }
            m_finished += batch.size();
            m_done.notify_all();
        }
    }

    // One transaction per batch: after a crash the file holds a prefix of the puts, never a mix.
    bool writeBatch(const std::vector<Pending> &batch)
    {
        std::string lastError;
        for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
            try {
                exec(m_db, "BEGIN IMMEDIATE");
                Statement insert(m_db, "INSERT OR REPLACE INTO entries(key, value) VALUES(?, ?)");
                Statement insertJournal(m_db,
                                        "INSERT OR REPLACE INTO journal(id, value) VALUES(?, ?)");
                Statement removeJournal(m_db, "DELETE FROM journal WHERE id = ?");
                if (!insert || !insertJournal || !removeJournal)
                    throw sqliteError(m_db, sqlite3_errcode(m_db), "prepare insert");
                for (const auto &p : batch) {
                    const QByteArray name = p.key.toUtf8();
                    if (p.remove) {
                        sqlite3_reset(removeJournal.get());
                        sqlite3_bind_text(removeJournal.get(), 1, name.constData(),
                                          int(name.size()), SQLITE_TRANSIENT);
                        if (const int rc = sqlite3_step(removeJournal.get()); rc != SQLITE_DONE)
                            throw sqliteError(m_db, rc, "remove journal row");
                        continue;
                    }
                    const QByteArray sealed
                            = seal(m_key, p.plain, p.journal ? journalAd(p.key) : name);
                    sqlite3_stmt *stmt = p.journal ? insertJournal.get() : insert.get();
                    sqlite3_reset(stmt);
                    sqlite3_bind_text(stmt, 1, name.constData(), int(name.size()),
                                      SQLITE_TRANSIENT);
                    sqlite3_bind_blob(stmt, 2, sealed.constData(), int(sealed.size()),
                                      SQLITE_TRANSIENT);
                    const int rc = sqlite3_step(stmt);
                    if (rc != SQLITE_DONE)
                        throw sqliteError(m_db, rc, "write value");
                }
                exec(m_db, "COMMIT");
                return true;
            } catch (const StoreError &e) {
                lastError = e.what();
                sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
            }
        }
        std::fprintf(stderr, "balcor: local store: %zu value(s) not written: %s\n", batch.size(),
                     lastError.c_str());
        return false;
    }

    sqlite3 *m_db;
    QString m_path;
    SecretKey m_key;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<Pending> m_queue;
    int m_flushing = 0; // threads waiting in flush()
    quint64 m_enqueued = 0;
    quint64 m_finished = 0;
    int m_failed = 0;
    bool m_stopping = false;
    std::set<quint64> m_failedTickets; // journal writes that failed, until their writer looks
    QHash<QString, QByteArray> m_journal;
    bool m_failJournal = false;
};

// ---- opening --------------------------------------------------------------------------------

namespace {

std::optional<QByteArray> readMeta(sqlite3 *db, const char *name)
{
    Statement stmt(db, "SELECT value FROM meta WHERE name = ?");
    if (!stmt)
        throw sqliteError(db, sqlite3_errcode(db), "read store header");
    sqlite3_bind_text(stmt.get(), 1, name, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
        const QByteArrayView v = columnBlob(stmt.get(), 0);
        return QByteArray(v.data(), v.size());
    }
    if (rc != SQLITE_DONE)
        throw sqliteError(db, rc, "read store header");
    return std::nullopt;
}

void writeMeta(sqlite3 *db, const char *name, QByteArrayView value)
{
    Statement stmt(db, "INSERT OR REPLACE INTO meta(name, value) VALUES(?, ?)");
    if (!stmt)
        throw sqliteError(db, sqlite3_errcode(db), "write store header");
    sqlite3_bind_text(stmt.get(), 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_blob(stmt.get(), 2, value.data(), int(value.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_DONE)
        throw sqliteError(db, rc, "write store header");
}

QString keyIdFor(const QByteArray &storeId)
{
    return QStringLiteral("store-key/") + QString::fromLatin1(storeId);
}

bool tableExists(sqlite3 *db, const char *table)
{
    Statement stmt(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!stmt)
        throw sqliteError(db, sqlite3_errcode(db), "read store schema");
    sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw sqliteError(db, rc, "read store schema");
    return rc == SQLITE_ROW;
}

/// Rows in `table`; 0 when the file has no such table.
qint64 rowCount(sqlite3 *db, const char *table)
{
    if (!tableExists(db, table))
        return 0;
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    Statement count(db, sql.c_str());
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW)
        throw sqliteError(db, sqlite3_errcode(db), "count " + std::string(table));
    return sqlite3_column_int64(count.get(), 0);
}

struct Header
{
    std::optional<QByteArray> format;
    std::optional<QByteArray> storeId;
    std::optional<QByteArray> check;

    /// A store whose key was never made (nothing can have been written under it).
    bool keyless() const { return !storeId || !check; }
};

Header readHeader(sqlite3 *db)
{
    if (!tableExists(db, "meta"))
        return {};
    return {readMeta(db, "format"), readMeta(db, "store_id"), readMeta(db, "check")};
}

// The data key of an existing store, from the keyring, checked against the file. `meanwhile`
// runs while the keyring looks for the key.
void readKey(const Header &header, KeyProtector &keys, SecretKey &key,
             const std::function<void()> &meanwhile)
{
    const auto &format = header.format;
    if (!format || format->toInt() != kFormatVersion)
        throw StoreError(StoreError::Reason::Damaged,
                         "unsupported store format " + (format ? format->toStdString() : ""));
    std::optional<QByteArray> raw;
    try {
        PendingKey pending = keys.beginReadKey(keyIdFor(*header.storeId));
        if (meanwhile)
            meanwhile();
        raw = pending();
    } catch (const KeyStoreError &e) {
        throw StoreError(StoreError::Reason::KeyUnavailable, e.what());
    }
    if (!raw)
        throw StoreError(StoreError::Reason::KeyUnavailable,
                         "the keyring holds no key for store " + header.storeId->toStdString());
    if (raw->size() != qsizetype(kKeyBytes)) {
        wipe(*raw);
        throw StoreError(StoreError::Reason::KeyUnavailable, "the keyring's key has a wrong size");
    }
    std::memcpy(key.data(), raw->constData(), kKeyBytes);
    wipe(*raw);
    if (!unseal(key, *header.check, kCheckAd))
        throw StoreError(StoreError::Reason::KeyUnavailable,
                         "the keyring's key does not open this store");
}

// Binds the file to its data key: reads it from the keyring for an existing store, or makes one
// for a new store (saved in the keyring before anything is encrypted with it). `meanwhile` runs
// while the keyring looks for the key.
void loadOrCreateKey(sqlite3 *db, KeyProtector &keys, SecretKey &key,
                     const std::function<void()> &meanwhile)
{
    const Header header = readHeader(db);
    if (!header.keyless()) {
        readKey(header, keys, key, meanwhile);
        return;
    }
    if (rowCount(db, "entries") > 0)
        throw StoreError(StoreError::Reason::Damaged, "store header missing");
    if (meanwhile)
        meanwhile();
    const QByteArray newId = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    crypto_aead_xchacha20poly1305_ietf_keygen(key.data());
    QByteArray raw(reinterpret_cast<const char *>(key.data()), qsizetype(kKeyBytes));
    try {
        keys.writeKey(keyIdFor(newId), raw);
    } catch (const KeyStoreError &e) {
        wipe(raw);
        throw StoreError(StoreError::Reason::KeyUnavailable, e.what());
    }
    wipe(raw);
    exec(db, "BEGIN IMMEDIATE");
    writeMeta(db, "format", QByteArray::number(kFormatVersion));
    writeMeta(db, "store_id", newId);
    writeMeta(db, "check", seal(key, kCheckText, kCheckAd));
    exec(db, "COMMIT");
}

QHash<QString, StoreValue> readValues(sqlite3 *db, const SecretKey &key, const StoreCodecs &codecs)
{
    QHash<QString, StoreValue> values;
    if (!tableExists(db, "entries"))
        return values;
    Statement rows(db, "SELECT key, value FROM entries");
    if (!rows)
        throw sqliteError(db, sqlite3_errcode(db), "read values");
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        const QByteArrayView keyBytes = columnBlob(rows.get(), 0);
        const QString name = QString::fromUtf8(keyBytes);
        auto plain = unseal(key, columnBlob(rows.get(), 1), keyBytes);
        if (!plain)
            throw StoreError(StoreError::Reason::Damaged,
                             "value of \"" + name.toStdString() + "\" fails authentication");
        try {
            values.insert(name, codecs.decode(*plain));
        } catch (const std::exception &e) {
            wipe(*plain);
            throw StoreError(StoreError::Reason::Damaged,
                             "value of \"" + name.toStdString() + "\": " + e.what());
        }
        wipe(*plain);
    }
    if (step != SQLITE_DONE)
        throw sqliteError(db, step, "read values");
    return values;
}

QHash<QString, QByteArray> readJournal(sqlite3 *db, const SecretKey &key)
{
    QHash<QString, QByteArray> journal;
    // A store made before the fiscal journal existed has no rows of it.
    if (!tableExists(db, "journal"))
        return journal;
    Statement rows(db, "SELECT id, value FROM journal");
    if (!rows)
        throw sqliteError(db, sqlite3_errcode(db), "read journal");
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        const QString id = QString::fromUtf8(columnBlob(rows.get(), 0));
        auto plain = unseal(key, columnBlob(rows.get(), 1), journalAd(id));
        if (!plain)
            throw StoreError(StoreError::Reason::Damaged,
                             "journal entry \"" + id.toStdString() + "\" fails authentication");
        journal.insert(id, std::move(*plain));
    }
    if (step != SQLITE_DONE)
        throw sqliteError(db, step, "read journal");
    return journal;
}

/// Closes a connection however the read that uses it ends.
struct Connection
{
    sqlite3 *db = nullptr;
    Connection() = default;
    ~Connection() { sqlite3_close_v2(db); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
};

} // namespace

std::unique_ptr<LocalStore> LocalStore::open(const QString &directory, const QString &name,
                                             const StoreCodecs &codecs, KeyProtector &keys,
                                             const std::function<void()> &whileKeyIsRead)
{
    ensureSodium();
    if (!QDir().mkpath(directory))
        throw StoreError(StoreError::Reason::Io, "cannot create folder " + directory.toStdString());
    const QString path = QDir(directory).filePath(name);

    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(
            path.toUtf8().constData(), &db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        StoreError error = sqliteError(db, rc, "open " + path.toStdString());
        sqlite3_close_v2(db);
        throw error;
    }
    auto engine = std::make_unique<Engine>(db, path);

    // The exclusive lock is taken by the first write and kept until the file is closed, so a
    // second process fails at once (no busy wait) instead of sharing the file.
    exec(db, "PRAGMA busy_timeout = 0");
    exec(db, "PRAGMA locking_mode = EXCLUSIVE");
    exec(db, "PRAGMA journal_mode = WAL");
    exec(db, "PRAGMA synchronous = FULL");
    exec(db, "BEGIN EXCLUSIVE");
    exec(db, "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value BLOB NOT NULL)");
    exec(db, "CREATE TABLE IF NOT EXISTS entries(key TEXT PRIMARY KEY, value BLOB NOT NULL)");
    exec(db, "CREATE TABLE IF NOT EXISTS journal(id TEXT PRIMARY KEY, value BLOB NOT NULL)");
    exec(db, "COMMIT");

    loadOrCreateKey(db, keys, engine->key(), whileKeyIsRead);
    QHash<QString, StoreValue> values = readValues(db, engine->key(), codecs);
    engine->loadJournal(readJournal(db, engine->key()));

    engine->start();
    return std::unique_ptr<LocalStore>(
            new LocalStore(std::move(engine), std::move(values), codecs));
}

LocalStore::Contents LocalStore::readOnly(const QString &directory, const QString &name,
                                          const StoreCodecs &codecs, KeyProtector &keys)
{
    ensureSodium();
    const QString path = QDir(directory).filePath(name);
    if (!QFileInfo(path).isFile())
        throw StoreError(StoreError::Reason::Io, "no store at " + path.toStdString());

    // The program keeps the write-ahead log from its open to its close, and a crash leaves the
    // log behind holding committed rows. Without a log the file holds everything and is read
    // as immutable: a plain read-only reader would create the log and its index beside it and,
    // unable to write, leave them there. With a log, the reader takes the shared lock (refused
    // at once while the program holds the store) and reads the log's rows too; SQLite then
    // leaves the log's index file (-shm) beside the store.
    const auto logExists = [&] {
        return QFileInfo::exists(path + QStringLiteral("-wal"))
                || QFileInfo::exists(path + QStringLiteral("-journal"));
    };
    const bool settled = !logExists();
    QUrl uri = QUrl::fromLocalFile(path);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("mode"), QStringLiteral("ro"));
    if (settled)
        query.addQueryItem(QStringLiteral("immutable"), QStringLiteral("1"));
    uri.setQuery(query);

    Connection connection;
    const int rc = sqlite3_open_v2(uri.toEncoded().constData(), &connection.db,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    sqlite3 *db = connection.db;
    if (rc != SQLITE_OK)
        throw sqliteError(db, rc, "open " + path.toStdString());
    exec(db, "PRAGMA busy_timeout = 0");

    Contents contents;
    contents.filePath = path;
    // One read transaction: the header, the values and the journal of one moment.
    exec(db, "BEGIN");
    const Header header = readHeader(db);
    if (header.keyless()) {
        if (rowCount(db, "entries") > 0 || rowCount(db, "journal") > 0)
            throw StoreError(StoreError::Reason::Damaged, "store header missing");
    } else {
        SecretKey key;
        readKey(header, keys, key, {});
        contents.values = readValues(db, key, codecs);
        contents.journal = readJournal(db, key);
    }
    exec(db, "COMMIT");

    // The program started while the file was read without locks: what was read may mix two
    // moments.
    if (settled && logExists())
        throw StoreError(StoreError::Reason::InUse, "the store was opened while it was read");
    return contents;
}

QString LocalStore::setAside(const QString &directory, const QString &name)
{
    const QDir dir(directory);
    if (!dir.exists(name))
        return {};
    // Seconds in the name; a second set-aside in the same second gets a counter.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = name + QStringLiteral(".danificado-") + stamp;
    for (int n = 2; dir.exists(target); ++n)
        target = name + QStringLiteral(".danificado-") + stamp + u'-' + QString::number(n);
    // The journal first: a file moved without its journal would lose what the journal holds,
    // and a journal left behind would be read into the new store.
    for (const QString &suffix : {QStringLiteral("-wal"), QStringLiteral("-shm"), QString()}) {
        if (dir.exists(name + suffix) && !QDir(directory).rename(name + suffix, target + suffix))
            throw StoreError(StoreError::Reason::Io,
                             "cannot move " + dir.filePath(name + suffix).toStdString() + " to "
                                     + dir.filePath(target + suffix).toStdString());
    }
    return dir.filePath(target);
}

LocalStore::LocalStore(std::unique_ptr<Engine> engine, QHash<QString, StoreValue> values,
                       const StoreCodecs &codecs)
    : m_engine(std::move(engine))
    , m_values(std::move(values))
    , m_codecs(codecs)
{ }

LocalStore::~LocalStore()
{
    // Everything put so far reaches the disk now, even when a flusher elsewhere keeps the
    // engine (and its writer thread) alive a little longer.
    if (m_engine)
        m_engine->flush();
}

StoreValue LocalStore::get(const QString &key) const
{
    return m_values.value(key);
}

void LocalStore::put(const QString &key, StoreValue value)
{
    // Encoded here, on the caller's thread: records are shared mutable objects, and the writer
    // must store them as they were at the put, not as they are later.
    putEncoded(key, value, m_codecs.encode(value));
}

void LocalStore::putEncoded(const QString &key, StoreValue value, QByteArray plain)
{
    m_values.insert(key, std::move(value));
    m_engine->enqueue(key, std::move(plain));
}

void LocalStore::flush()
{
    m_engine->flush();
}

std::function<void(const QString &, QByteArray)> LocalStore::journalWriter() const
{
    return [engine = m_engine](const QString &id, QByteArray plain) {
        engine->writeJournal(id, std::move(plain));
    };
}

std::function<void()> LocalStore::flusher() const
{
    return [engine = m_engine] {
        engine->flush();
    };
}

QString LocalStore::filePath() const
{
    return m_engine->path();
}

int LocalStore::failedWrites() const
{
    return m_engine->failedWrites();
}

void LocalStore::writeJournal(const QString &id, QByteArray plain)
{
    m_engine->writeJournal(id, std::move(plain));
}

void LocalStore::removeJournal(const QStringList &ids)
{
    m_engine->removeJournal(ids);
}

std::function<void(const QStringList &)> LocalStore::journalRemover() const
{
    return [engine = m_engine](const QStringList &ids) {
        engine->removeJournal(ids);
    };
}

QHash<QString, QByteArray> LocalStore::journal() const
{
    return m_engine->journal();
}

void LocalStore::failJournalWritesForTest(bool fail)
{
    m_engine->failJournalWrites(fail);
}

} // namespace balcor
