#include "models/record_adapters.h"
#include "models/store_value.h"
#include "support/store_fixture.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sqlite3.h>

using namespace balcor;

namespace {

QString probePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/store_probe");
}

// Every byte the store left in its folder (the database and its write-ahead log).
QByteArray allStoreBytes(const QString &dir)
{
    QByteArray bytes;
    QDirIterator it(dir, QDir::Files);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            bytes += f.readAll();
    }
    return bytes;
}

std::shared_ptr<Unit> sampleUnit()
{
    auto unit = std::make_shared<Unit>();
    unit->id = 7;
    unit->name = QStringLiteral("Loja Paulista — Jardins");
    unit->envId = 2;
    unit->fiscal = true;
    unit->stateName = QStringLiteral("SP");
    unit->satActivationCode = QStringLiteral("ACT-CODE-5f3a9");
    unit->cscToken = QStringLiteral("CSC-TOKEN-77e1");
    return unit;
}

// Changes one stored value's ciphertext in place, as disk damage or tampering would.
void corruptValue(const QString &file, const char *key)
{
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
    const QByteArray sql = QByteArray("UPDATE entries SET value = randomblob(length(value)) "
                                      "WHERE key = '")
            + key + "'";
    QCOMPARE(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Every file of the folder with its bytes and modification time: what a reader must leave as it
// found it.
QMap<QString, std::pair<QByteArray, qint64>> folderState(const QString &dir)
{
    QMap<QString, std::pair<QByteArray, qint64>> state;
    QDirIterator it(dir, QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly))
            qWarning("cannot read %s", qPrintable(f.fileName()));
        state.insert(it.fileName(), {f.readAll(), QFileInfo(f).lastModified().toMSecsSinceEpoch()});
    }
    return state;
}

// Keys kept in memory, counting what the store asks of them.
struct CountingKeys final : KeyProtector
{
    QHash<QString, QByteArray> saved;
    int writes = 0;
    std::optional<QByteArray> readKey(const QString &id) override
    {
        if (!saved.contains(id))
            return std::nullopt;
        const QByteArray &key = saved[id];
        return QByteArray(key.constData(), key.size());
    }
    void writeKey(const QString &id, const QByteArray &key) override
    {
        ++writes;
        saved.insert(id, QByteArray(key.constData(), key.size()));
    }
};

void runSql(const QString &file, const char *sql)
{
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    QVERIFY2(rc == SQLITE_OK, sql);
}

} // namespace

class TestLocalStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keepsKindsAcrossRestart();
    void getReturnsTheObjectPutBeforeTheWriteEnds();
    void secretsNeverReachTheDiskInTheClear();
    void secondProcessIsRefusedAtOnce();
    void pendingPutsSurviveNormalExit();
    void killedDuringBurstLeavesAStoreThatOpens();
    void damagedStoreIsReportedNotRead_data();
    void damagedStoreIsReportedNotRead();
    void lostKeyIsReported();
    void keyIsReadWhileTheCallerWorks();
    void damagedStoreIsSetAsideWhole();
    void journalRowsAreDurableSealedAndChecked();
    void keyCopiesAreWipedWhereverTheyAre();
    void readOnlyReadsWithoutWriting();
    void readOnlyAfterACrashReadsTheLog();
    void readOnlyIsRefusedWhileTheStoreIsHeld();
    void readOnlyOfOddStores_data();
    void readOnlyOfOddStores();
};

void TestLocalStore::keepsKindsAcrossRestart()
{
    QTemporaryDir dir;
    auto products
            = std::vector<ProductPtr> {std::make_shared<Product>(), std::make_shared<Product>()};
    products[0]->id = 1;
    products[0]->ncm = QStringLiteral("33049910");
    products[1]->id = 2;
    const Json units = Json::parse(R"([{"id": 7, "name": "Jardins", "fiscal": true, "env_id": 2},
                                       {"id": 8, "name": "Moema", "fiscal": null}])");
    {
        auto store = test::openStore(dir.path());
        store->put(QStringLiteral("authToken"), StoreValue::text(QStringLiteral("tok")));
        store->put(QStringLiteral("userId"), StoreValue::integer(42));
        store->put(QStringLiteral("unit"), StoreValue::record(sampleUnit()));
        store->put(QStringLiteral("units"), StoreValue::fromJson(units));
        store->put(QStringLiteral("products"), StoreValue::recordList(products));
        store->put(QStringLiteral("ratio"), StoreValue::real(0.125));
        store->put(QStringLiteral("flag"), StoreValue::boolean(false));
        store->put(QStringLiteral("empty"), StoreValue());
        store->put(QStringLiteral("userId"), StoreValue::integer(43)); // the later put wins
    }
    auto store = test::openStore(dir.path());
    QCOMPARE(store->get(QStringLiteral("authToken")).asText(), QStringLiteral("tok"));
    QCOMPARE(store->get(QStringLiteral("userId")).asInt(), 43);
    QCOMPARE(*store->get(QStringLiteral("unit")).asRecord<Unit>(), *sampleUnit());
    const StoreValue storedUnits = store->get(QStringLiteral("units"));
    QCOMPARE(storedUnits.kind(), StoreValue::Kind::List);
    QCOMPARE(storedUnits.asList()->at(0).kind(), StoreValue::Kind::Map);
    QCOMPARE(storedUnits.toJson().dump(), units.dump());
    const auto readProducts = store->get(QStringLiteral("products")).asRecordList<Product>();
    QCOMPARE(readProducts.size(), size_t(2));
    QCOMPARE(*readProducts[0], *products[0]);
    QCOMPARE(*readProducts[1], *products[1]);
    QCOMPARE(store->get(QStringLiteral("ratio")).asDouble(), 0.125);
    QCOMPARE(store->get(QStringLiteral("flag")).asBool(), false);
    QVERIFY(store->get(QStringLiteral("empty")).isNothing());
    QVERIFY(store->get(QStringLiteral("never-put")).isNothing());
}

void TestLocalStore::getReturnsTheObjectPutBeforeTheWriteEnds()
{
    QTemporaryDir dir;
    auto store = test::openStore(dir.path());
    std::vector<ProductPtr> products(1000);
    for (size_t i = 0; i < products.size(); ++i) {
        products[i] = std::make_shared<Product>();
        products[i]->id = qint64(i);
    }
    const StoreValue value = StoreValue::recordList(products);
    store->put(QStringLiteral("products"), value);
    const StoreValue got = store->get(QStringLiteral("products"));
    QCOMPARE(got.asList().get(), value.asList().get()); // the very list, not a copy
    QCOMPARE(got.asRecordList<Product>()[999].get(), products[999].get());
}

void TestLocalStore::secretsNeverReachTheDiskInTheClear()
{
    QTemporaryDir dir;
    const QString token = QStringLiteral("TOKEN-7c1d9e0b5a");
    {
        auto store = test::openStore(dir.path());
        store->put(QStringLiteral("authToken"), StoreValue::text(token));
        store->put(QStringLiteral("unit"), StoreValue::record(sampleUnit()));
        store->flush();
        const QByteArray onDisk = allStoreBytes(dir.path());
        QVERIFY(!onDisk.isEmpty());
        QVERIFY(!onDisk.contains(token.toUtf8()));
        QVERIFY(!onDisk.contains("ACT-CODE-5f3a9"));
        QVERIFY(!onDisk.contains("CSC-TOKEN-77e1"));
        QVERIFY(!onDisk.contains("Jardins"));
    }
    const QByteArray closed = allStoreBytes(dir.path());
    QVERIFY(!closed.contains(token.toUtf8()));
    QVERIFY(!closed.contains("ACT-CODE-5f3a9"));
}

void TestLocalStore::secondProcessIsRefusedAtOnce()
{
    QTemporaryDir dir;
    QProcess holder;
    holder.start(probePath(), {QStringLiteral("hold"), dir.path()});
    QVERIFY(holder.waitForReadyRead(30000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("ready"));

    QProcess second;
    QElapsedTimer clock;
    clock.start();
    second.start(probePath(), {QStringLiteral("open"), dir.path()});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 3);
    const QByteArray out = second.readAllStandardOutput();
    const QByteArray expected = "error " + QByteArray::number(int(StoreError::Reason::InUse));
    QVERIFY2(out.startsWith(expected), out.constData());
    QVERIFY2(clock.elapsed() < 15000, "the second process waited instead of failing");

    // Within this process too, and with a message for the user.
    try {
        test::openStore(dir.path());
        QFAIL("a second open succeeded");
    } catch (const StoreError &e) {
        QCOMPARE(e.reason(), StoreError::Reason::InUse);
        QVERIFY(e.userMessage().contains(QStringLiteral("em uso")));
    }

    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(30000));
    QCOMPARE(holder.exitCode(), 0);
    test::openStore(dir.path()); // free again
}

void TestLocalStore::pendingPutsSurviveNormalExit()
{
    QTemporaryDir dir;
    QProcess writer;
    writer.start(probePath(), {QStringLiteral("put-many"), dir.path(), QStringLiteral("500")});
    QVERIFY(writer.waitForFinished(60000));
    QCOMPARE(writer.exitCode(), 0);
    auto store = test::openStore(dir.path());
    for (int i = 0; i < 500; ++i)
        QCOMPARE(store->get(QStringLiteral("key%1").arg(i)).asInt(), i);
}

void TestLocalStore::killedDuringBurstLeavesAStoreThatOpens()
{
    // A few rounds in every run; the reliability run asks for 200 (BALCOR_STORE_KILL_ROUNDS).
    const int rounds = qEnvironmentVariableIntValue("BALCOR_STORE_KILL_ROUNDS") > 0
            ? qEnvironmentVariableIntValue("BALCOR_STORE_KILL_ROUNDS")
            : 5;
    QTemporaryDir dir;
    for (int round = 0; round < rounds; ++round) {
        QProcess writer;
        writer.start(probePath(), {QStringLiteral("burst"), dir.path()});
        QVERIFY(writer.waitForReadyRead(30000));
        QTest::qWait(int(QRandomGenerator::global()->bounded(50, 400)));
        writer.kill(); // SIGKILL: no destructor, no flush
        QVERIFY(writer.waitForFinished(10000));
        qint64 lastWritten = 0;
        for (const QByteArray &line : writer.readAllStandardOutput().split('\n'))
            if (!line.trimmed().isEmpty())
                lastWritten = line.trimmed().toLongLong();
        QVERIFY(lastWritten > 0);

        auto store = test::openStore(dir.path());
        QVERIFY2(store->get(QStringLiteral("counter")).asInt() >= lastWritten,
                 "a write that had completed was lost");
    }
}

void TestLocalStore::damagedStoreIsReportedNotRead_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("a value's ciphertext") << QStringLiteral("value");
    QTest::newRow("not a database") << QStringLiteral("garbage");
    QTest::newRow("header removed") << QStringLiteral("header");
}

void TestLocalStore::damagedStoreIsReportedNotRead()
{
    QFETCH(QString, damage);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("balcor_emissor"));
    {
        auto store = test::openStore(dir.path());
        store->put(QStringLiteral("authToken"), StoreValue::text(QStringLiteral("tok")));
    }
    if (damage == QLatin1String("value")) {
        corruptValue(file, "authToken");
    } else if (damage == QLatin1String("header")) {
        sqlite3 *db = nullptr;
        sqlite3_open(file.toUtf8().constData(), &db);
        sqlite3_exec(db, "DELETE FROM meta", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    } else {
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, 'x'));
    }
    try {
        test::openStore(dir.path());
        QFAIL("a damaged store opened");
    } catch (const StoreError &e) {
        QCOMPARE(e.reason(), StoreError::Reason::Damaged);
        QVERIFY(e.userMessage().contains(QStringLiteral("danificado")));
    }
}

void TestLocalStore::lostKeyIsReported()
{
    // The keyring entry is gone (a new Windows profile, a wiped keyring): the file cannot be read,
    // and that is said plainly instead of being taken for damage.
    struct ForgetfulKeys final : KeyProtector
    {
        std::optional<QByteArray> saved;
        bool forget = false;
        // Copies of its own, in and out, as a real keyring keeps them.
        std::optional<QByteArray> readKey(const QString &) override
        {
            if (forget || !saved)
                return std::nullopt;
            return QByteArray(saved->constData(), saved->size());
        }
        void writeKey(const QString &, const QByteArray &key) override
        {
            saved = QByteArray(key.constData(), key.size());
        }
    } keys;
    QTemporaryDir dir;
    {
        auto store = LocalStore::open(dir.path(), QStringLiteral("balcor_emissor"),
                                      test::appCodecs(), keys);
        store->put(QStringLiteral("authToken"), StoreValue::text(QStringLiteral("tok")));
    }
    LocalStore::open(dir.path(), QStringLiteral("balcor_emissor"), test::appCodecs(), keys);
    keys.forget = true;
    try {
        LocalStore::open(dir.path(), QStringLiteral("balcor_emissor"), test::appCodecs(), keys);
        QFAIL("opened without its key");
    } catch (const StoreError &e) {
        QCOMPARE(e.reason(), StoreError::Reason::KeyUnavailable);
    }
}

// Start-up builds its window while the keyring looks for the key. The keyring is asked on its own
// thread: the wait does not run the caller's event loop (nothing of the window's runs half-built),
// the work given to open() runs once, and work that fails ends the open with the file unharmed.
void TestLocalStore::keyIsReadWhileTheCallerWorks()
{
    KeychainKeyProtector keys(20000);
    QTemporaryDir dir;
    const QString name = QStringLiteral("balcor_emissor");
    {
        int calls = 0;
        auto store = LocalStore::open(dir.path(), name, test::appCodecs(), keys, [&] { ++calls; });
        QCOMPARE(calls, 1); // a new store: no key to read, the work still runs
        store->put(QStringLiteral("authToken"), StoreValue::text(QStringLiteral("tok")));
    }

    int calls = 0;
    bool eventLoopRan = false;
    auto store = LocalStore::open(dir.path(), name, test::appCodecs(), keys, [&] {
        ++calls;
        QTimer::singleShot(0, [&] { eventLoopRan = true; });
    });
    QCOMPARE(calls, 1);
    QVERIFY2(!eventLoopRan, "the key wait ran the caller's event loop");
    QCOMPARE(store->get(QStringLiteral("authToken")).asText(), QStringLiteral("tok"));
    QTRY_VERIFY(eventLoopRan);
    store.reset();

    try {
        LocalStore::open(dir.path(), name, test::appCodecs(), keys,
                         [] { throw std::runtime_error("window failed"); });
        QFAIL("opened although the work beside it failed");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QByteArray(e.what()), QByteArray("window failed"));
    }
    QCOMPARE(LocalStore::open(dir.path(), name, test::appCodecs(), keys)
                     ->get(QStringLiteral("authToken"))
                     .asText(),
             QStringLiteral("tok"));
}

// The way forward from a damaged file: moved aside with its journal, byte for byte, and the name
// free for a new store that starts empty.
void TestLocalStore::damagedStoreIsSetAsideWhole()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("balcor_emissor"));
    QVERIFY(LocalStore::setAside(dir.path(), QStringLiteral("balcor_emissor")).isEmpty());
    {
        auto store = test::openStore(dir.path());
        store->put(QStringLiteral("authToken"), StoreValue::text(QStringLiteral("tok")));
    }
    corruptValue(file, "authToken");
    // A journal a crash left behind goes along with its file.
    QFile wal(file + QStringLiteral("-wal"));
    QVERIFY(wal.open(QIODevice::WriteOnly));
    wal.write("journal");
    wal.close();
    QFile damaged(file);
    QVERIFY(damaged.open(QIODevice::ReadOnly));
    const QByteArray bytes = damaged.readAll();
    damaged.close();

    const QString aside = LocalStore::setAside(dir.path(), QStringLiteral("balcor_emissor"));
    QVERIFY2(QFileInfo(aside).fileName().startsWith(QStringLiteral("balcor_emissor.danificado-")),
             qPrintable(aside));
    QFile moved(aside);
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QCOMPARE(moved.readAll(), bytes);
    QVERIFY(QFile::exists(aside + QStringLiteral("-wal")));
    QVERIFY(!QFile::exists(file) && !QFile::exists(file + QStringLiteral("-wal")));

    auto fresh = test::openStore(dir.path());
    QVERIFY(fresh->get(QStringLiteral("authToken")).isNothing());
    fresh->put(QStringLiteral("authToken"), StoreValue::text(QStringLiteral("novo")));
    fresh.reset();

    // A second set-aside in the same second keeps the first one.
    corruptValue(file, "authToken");
    const QString second = LocalStore::setAside(dir.path(), QStringLiteral("balcor_emissor"));
    QVERIFY(second != aside);
    QVERIFY(QFile::exists(aside) && QFile::exists(second));
}

// The fiscal journal's rows: kept across a restart, never in the clear, a failed write raised to
// the caller, and bound to their table (a row passed off as a value makes the store damaged).
void TestLocalStore::journalRowsAreDurableSealedAndChecked()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("balcor_emissor"));
    const QByteArray row = QByteArrayLiteral("{\"key\":\"JOURNAL-ROW-9d2c\"}");
    {
        auto store = test::openStore(dir.path());
        store->writeJournal(QStringLiteral("op-1"), row);
        QCOMPARE(store->journal().value(QStringLiteral("op-1")), row);
        QVERIFY(!allStoreBytes(dir.path()).contains("JOURNAL-ROW-9d2c"));
        store->failJournalWritesForTest(true);
        QVERIFY_THROWS_EXCEPTION(StoreError, store->writeJournal(QStringLiteral("op-2"), row));
        QVERIFY(!store->journal().contains(QStringLiteral("op-2")));
    }
    {
        auto store = test::openStore(dir.path());
        QCOMPARE(store->journal().size(), 1);
        QCOMPARE(store->journal().value(QStringLiteral("op-1")), row);
    }
    // A journal row moved into the values table does not open as a value of that name.
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
    QCOMPARE(sqlite3_exec(db, "INSERT INTO entries(key, value) SELECT id, value FROM journal",
                          nullptr, nullptr, nullptr),
             SQLITE_OK);
    sqlite3_close(db);
    try {
        test::openStore(dir.path());
        QFAIL("a journal row opened as a value");
    } catch (const StoreError &e) {
        QCOMPARE(e.reason(), StoreError::Reason::Damaged);
    }
}

// The data key passes through arrays that share one buffer (what the keyring hands over, what it
// was given): once the store holds the key, every one of them reads zeros, none was copied away
// unwiped.
void TestLocalStore::keyCopiesAreWipedWhereverTheyAre()
{
    struct SharingKeys final : KeyProtector
    {
        QByteArray kept; // the keyring's own copy
        QByteArray given; // shares the buffer handed to the store at its last read
        QByteArray written; // shares the buffer the store handed over at creation
        std::optional<QByteArray> readKey(const QString &) override
        {
            given = QByteArray(kept.constData(), kept.size());
            return given;
        }
        void writeKey(const QString &, const QByteArray &key) override
        {
            kept = QByteArray(key.constData(), key.size());
            written = key;
        }
    } keys;
    QTemporaryDir dir;
    const auto zeros = [](const QByteArray &bytes) {
        return !bytes.isEmpty() && bytes.count('\0') == bytes.size();
    };
    LocalStore::open(dir.path(), QStringLiteral("balcor_emissor"), test::appCodecs(), keys);
    QVERIFY(zeros(keys.written));
    QVERIFY(!zeros(keys.kept));
    LocalStore::open(dir.path(), QStringLiteral("balcor_emissor"), test::appCodecs(), keys);
    QVERIFY(zeros(keys.given));
    QVERIFY(!zeros(keys.kept));
}

// The read-only open gives what open() gives and leaves the folder exactly as it was: no table,
// no header, no write-ahead log or index file, not even a new modification time; the keyring is
// only read.
void TestLocalStore::readOnlyReadsWithoutWriting()
{
    CountingKeys keys;
    QTemporaryDir dir;
    const QString name = QStringLiteral("balcor_emissor");
    const QByteArray row = QByteArrayLiteral("{\"id\":\"op-1\",\"texto\":\"ação\"}");
    {
        auto store = LocalStore::open(dir.path(), name, test::appCodecs(), keys);
        store->put(QStringLiteral("authToken"), StoreValue::text(QStringLiteral("tok")));
        store->put(QStringLiteral("unit"), StoreValue::record(sampleUnit()));
        store->writeJournal(QStringLiteral("op-1"), row);
        store->writeJournal(QStringLiteral("op-2"), QByteArrayLiteral("{}"));
    }
    const auto before = folderState(dir.path());
    QCOMPARE(before.keys(), QStringList {name});
    const int writes = keys.writes;
    QTest::qWait(20); // a write now would show in the modification time

    const LocalStore::Contents contents
            = LocalStore::readOnly(dir.path(), name, test::appCodecs(), keys);
    QCOMPARE(contents.filePath, dir.filePath(name));
    QCOMPARE(contents.values.size(), 2);
    QCOMPARE(contents.values.value(QStringLiteral("authToken")).asText(), QStringLiteral("tok"));
    QCOMPARE(*contents.values.value(QStringLiteral("unit")).asRecord<Unit>(), *sampleUnit());
    QCOMPARE(contents.journal.size(), 2);
    QCOMPARE(contents.journal.value(QStringLiteral("op-1")), row);
    QCOMPARE(folderState(dir.path()), before);
    QCOMPARE(keys.writes, writes);

    // Closed again: the program opens the store at once.
    QCOMPARE(LocalStore::open(dir.path(), name, test::appCodecs(), keys)->journal().size(), 2);
}

// A program killed mid-write leaves committed puts in the write-ahead log only: the reader sees
// them, and leaves the store and its log for the program to take up.
void TestLocalStore::readOnlyAfterACrashReadsTheLog()
{
    QTemporaryDir dir;
    const QString name = QStringLiteral("balcor_emissor");
    QProcess writer;
    writer.start(probePath(), {QStringLiteral("burst"), dir.path()});
    QVERIFY(writer.waitForReadyRead(30000));
    QTest::qWait(200);
    writer.kill();
    QVERIFY(writer.waitForFinished(10000));
    qint64 lastWritten = 0;
    for (const QByteArray &line : writer.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty())
            lastWritten = line.trimmed().toLongLong();
    QVERIFY(lastWritten > 0);
    const QString log = name + QStringLiteral("-wal");
    const auto before = folderState(dir.path());
    QVERIFY2(before.contains(log), "the killed writer left no log");

    KeychainKeyProtector keys(20000);
    const LocalStore::Contents contents
            = LocalStore::readOnly(dir.path(), name, test::appCodecs(), keys);
    const qint64 counter = contents.values.value(QStringLiteral("counter")).asInt();
    QVERIFY2(counter >= lastWritten, "a committed put in the log was not read");
    // SQLite's reader adds the log's index file (-shm); the store and its log stay as they were.
    const auto after = folderState(dir.path());
    QCOMPARE(after.value(name), before.value(name));
    QCOMPARE(after.value(log), before.value(log));

    QCOMPARE(test::openStore(dir.path())->get(QStringLiteral("counter")).asInt(), counter);
}

void TestLocalStore::readOnlyIsRefusedWhileTheStoreIsHeld()
{
    QTemporaryDir dir;
    QProcess holder;
    holder.start(probePath(), {QStringLiteral("hold"), dir.path()});
    QVERIFY(holder.waitForReadyRead(30000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("ready"));

    KeychainKeyProtector keys(20000);
    QElapsedTimer clock;
    clock.start();
    try {
        LocalStore::readOnly(dir.path(), QStringLiteral("balcor_emissor"), test::appCodecs(), keys);
        QFAIL("read a store another process holds");
    } catch (const StoreError &e) {
        QCOMPARE(e.reason(), StoreError::Reason::InUse);
    }
    QVERIFY2(clock.elapsed() < 15000, "the reader waited instead of failing");

    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(30000));
    QCOMPARE(holder.exitCode(), 0);
    QVERIFY(LocalStore::readOnly(dir.path(), QStringLiteral("balcor_emissor"), test::appCodecs(),
                                 keys)
                    .journal.isEmpty());
}

void TestLocalStore::readOnlyOfOddStores_data()
{
    QTest::addColumn<QString>("store");
    QTest::addColumn<int>("failure"); // a StoreError::Reason, or -1: read
    QTest::addColumn<int>("values");
    QTest::addColumn<int>("rows");

    // What open() would take up as it is (adding the journal, or making the key) reads as it is.
    QTest::newRow("made before the journal existed")
            << QStringLiteral("no journal") << -1 << 1 << 0;
    QTest::newRow("never given its key") << QStringLiteral("keyless") << -1 << 0 << 0;
    QTest::newRow("empty file") << QStringLiteral("empty") << -1 << 0 << 0;
    QTest::newRow("values without a header")
            << QStringLiteral("headerless") << int(StoreError::Reason::Damaged) << 0 << 0;
    QTest::newRow("no file") << QString() << int(StoreError::Reason::Io) << 0 << 0;
}

void TestLocalStore::readOnlyOfOddStores()
{
    QFETCH(QString, store);
    QFETCH(int, failure);
    QFETCH(int, values);
    QFETCH(int, rows);

    CountingKeys keys;
    QTemporaryDir dir;
    const QString name = QStringLiteral("balcor_emissor");
    const QString file = dir.filePath(name);
    if (store == QLatin1String("no journal") || store == QLatin1String("headerless")) {
        {
            auto opened = LocalStore::open(dir.path(), name, test::appCodecs(), keys);
            opened->put(QStringLiteral("authToken"), StoreValue::text(QStringLiteral("tok")));
            opened->writeJournal(QStringLiteral("op-1"), QByteArrayLiteral("{}"));
        }
        runSql(file,
               store == QLatin1String("headerless") ? "DELETE FROM meta" : "DROP TABLE journal");
    } else if (store == QLatin1String("keyless")) {
        runSql(file,
               "CREATE TABLE meta(name TEXT PRIMARY KEY, value BLOB NOT NULL);"
               "CREATE TABLE entries(key TEXT PRIMARY KEY, value BLOB NOT NULL)");
    } else if (store == QLatin1String("empty")) {
        QFile empty(file);
        QVERIFY(empty.open(QIODevice::WriteOnly));
    }
    const auto before = folderState(dir.path());
    const int writes = keys.writes;

    try {
        const LocalStore::Contents contents
                = LocalStore::readOnly(dir.path(), name, test::appCodecs(), keys);
        QVERIFY2(failure < 0, "an unreadable store was read");
        QCOMPARE(contents.values.size(), values);
        QCOMPARE(contents.journal.size(), rows);
    } catch (const StoreError &e) {
        QVERIFY2(failure >= 0, e.what());
        QCOMPARE(int(e.reason()), failure);
    }
    QCOMPARE(folderState(dir.path()), before);
    QCOMPARE(keys.writes, writes);
}

QTEST_GUILESS_MAIN(TestLocalStore)
#include "test_local_store.moc"
