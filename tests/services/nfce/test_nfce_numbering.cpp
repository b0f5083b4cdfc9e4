// Note numbers and the installed certificate in the real encrypted store; numbers reserved by a
// process that is killed right after are never handed out again.

#include "nfce_test_support.h"

#include "platform/local_store.h"
#include "services/nfce/certificate_store.h"
#include "services/nfce/note_numbering.h"
#include "support/process_control.h"
#include "support/store_fixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace balcor;
using namespace balcor::nfce;
using namespace Qt::StringLiterals;

namespace {

QString g_program;

/// The child: reserves numbers of series 5 and prints each as soon as reserve() returns, then
/// kills itself (after `count` numbers), or goes on until the parent kills it (count 0).
int runChild(const QString &dir, int count)
{
    auto store = test::openStore(dir);
    NoteNumbering numbering(*store);
    for (int i = 0; count == 0 || i < count; ++i) {
        std::printf("%lld\n", static_cast<long long>(numbering.reserve(5)));
        std::fflush(stdout);
    }
    // No close, no destructor, no flush of anything else: the process just ends.
    test::killThisProcess();
}

QList<qint64> numbersOf(const QByteArray &out)
{
    QList<qint64> numbers;
    for (const QByteArray &line : out.split('\n'))
        if (!line.isEmpty())
            numbers << line.toLongLong();
    return numbers;
}

} // namespace

TEST(NoteNumbering, CountsPerSeriesAndSurvivesAReopen)
{
    QTemporaryDir dir;
    {
        auto store = test::openStore(dir.path());
        NoteNumbering numbering(*store);
        EXPECT_EQ(numbering.next(1), 1);
        EXPECT_EQ(numbering.reserve(1), 1);
        EXPECT_EQ(numbering.reserve(1), 2);
        EXPECT_EQ(numbering.reserve(2), 1); // each series has its own numbers
        EXPECT_EQ(numbering.next(1), 3);
    }
    auto store = test::openStore(dir.path());
    NoteNumbering numbering(*store);
    EXPECT_EQ(numbering.reserve(1), 3);
    EXPECT_EQ(numbering.reserve(2), 2);
    EXPECT_THROW(numbering.reserve(1000), NumberingError);
}

TEST(NoteNumbering, RandomCodeHasEightDigitsAndIsNotTheNumber)
{
    for (qint64 number : {1LL, 12345678LL, 99999999LL}) {
        for (int i = 0; i < 200; ++i) {
            const int code = NoteNumbering::randomCode(number);
            EXPECT_GE(code, 0);
            EXPECT_LE(code, 99999999);
            EXPECT_NE(code, number);
        }
    }
}

TEST(NoteNumbering, AProcessKilledRightAfterReservingNeverHasItsNumbersReused)
{
    QTemporaryDir dir;
    qint64 highest = 0;
    // Killed by itself right after its last reservation, then killed by us at an unknown point
    // of a run of reservations.
    for (const int count : {1, 3, 0, 0}) {
        QProcess child;
        child.start(g_program, {u"--numbering-child"_s, dir.path(), QString::number(count)});
        ASSERT_TRUE(child.waitForStarted());
        QByteArray out;
        if (count == 0) {
            while (numbersOf(out).size() < 5 && child.waitForReadyRead(30000))
                out += child.readAllStandardOutput();
            child.kill();
        }
        ASSERT_TRUE(child.waitForFinished(60000));
        out += child.readAllStandardOutput();
        EXPECT_EQ(child.exitStatus(), QProcess::CrashExit) << "the child was not killed";
        const QList<qint64> numbers = numbersOf(out);
        ASSERT_GE(numbers.size(), count == 0 ? 5 : count)
                << QString::fromUtf8(child.readAllStandardError()).toStdString();
        for (const qint64 n : numbers) {
            EXPECT_GT(n, highest) << "number " << n << " handed out twice";
            highest = n;
        }
    }
    // Started again: the next number is past every number the killed processes were given.
    auto store = test::openStore(dir.path());
    EXPECT_GT(NoteNumbering(*store).reserve(5), highest);
}

TEST(CertificateStore, KeepsTheA1EncryptedAcrossAReopen)
{
    test::TestPki pki;
    test::A1Spec spec;
    spec.legacyRc2 = true;
    const QByteArray pfx = pki.makeA1(spec);
    QTemporaryDir dir;
    QByteArray der;
    {
        auto store = test::openStore(dir.path());
        EXPECT_FALSE(CertificateStore::installed(*store));
        EXPECT_THROW(CertificateStore::install(*store, pfx, "errada"), CertificateError);
        EXPECT_FALSE(CertificateStore::installed(*store));
        der = CertificateStore::install(*store, pfx, spec.password).certificateDer();
    }
    // The file holds neither the password nor the certificate's bytes in the clear.
    QFile file(dir.filePath(u"balcor_emissor"_s));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    EXPECT_FALSE(onDisk.contains(spec.password));
    EXPECT_FALSE(onDisk.contains(pfx.toBase64().left(64)));
    EXPECT_FALSE(onDisk.contains(der.mid(100, 64)));
    auto store = test::openStore(dir.path());
    const std::optional<A1Certificate> kept = CertificateStore::installed(*store);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->certificateDer(), der);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    g_program = QCoreApplication::applicationFilePath();
    if (argc == 4 && QByteArray(argv[1]) == "--numbering-child")
        return runChild(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
