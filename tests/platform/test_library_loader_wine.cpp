// The SAT library's loading on Windows for real: library_loader_win.cpp, cross-compiled with
// mingw-w64 into library_loader_probe.exe, runs under Wine in a working directory where a
// different copy of the vendor library's dependency, and a library of its own, have been planted.
// The vendor library must take its dependency from its own folder, and nothing may come from the
// working directory. Skips, saying why, when the cross compiler or Wine is missing.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

const QString kWine = u"/usr/lib/wine/wine64"_s;
const QString kWineServer = u"/usr/lib/wine/wineserver"_s;
const QString kProbe = QStringLiteral(BALCOR_LOADER_PROBE);

} // namespace

class TestLibraryLoaderWine : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void vendorLibraryAndItsDependencyComeFromItsFolder();

private:
    QString m_skip;
    std::unique_ptr<QTemporaryDir> m_dir; // WINEPREFIX and HOME
    QProcessEnvironment m_env;
};

void TestLibraryLoaderWine::initTestCase()
{
    if (kProbe.isEmpty() || !QFileInfo::exists(kProbe))
        m_skip = u"library_loader_probe.exe was not built: the cross compilers "
                 "x86_64-w64-mingw32-g++/gcc were missing when CMake configured (scripts/setup "
                 "installs g++-mingw-w64-x86-64)"_s;
    else if (!QFileInfo(kWine).isExecutable())
        m_skip = u"Wine is not installed (%1 is missing; scripts/setup installs wine64)"_s.arg(
                kWine);
    if (!m_skip.isEmpty())
        return;
    m_dir = std::make_unique<QTemporaryDir>(QDir::temp().filePath(u"balcor-wine-XXXXXX"_s));
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir(m_dir->path()).mkpath(u"prefix"_s));
    QVERIFY(QDir(m_dir->path()).mkpath(u"home"_s));
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(u"WINEPREFIX"_s, m_dir->filePath(u"prefix"_s));
    m_env.insert(u"HOME"_s, m_dir->filePath(u"home"_s));
    m_env.insert(u"WINEDEBUG"_s, u"-all"_s);
    m_env.insert(u"WINEDLLOVERRIDES"_s, u"winemenubuilder.exe=d;mscoree,mshtml="_s);
    m_env.remove(u"DISPLAY"_s);
    m_env.remove(u"WAYLAND_DISPLAY"_s);
}

void TestLibraryLoaderWine::cleanupTestCase()
{
    if (!m_dir)
        return;
    QProcess server;
    server.setProcessEnvironment(m_env);
    server.start(kWineServer, {u"-k"_s});
    server.waitForFinished(30000);
    QProcess wait;
    wait.setProcessEnvironment(m_env);
    wait.start(kWineServer, {u"-w"_s});
    wait.waitForFinished(30000);
    m_dir.reset();
}

void TestLibraryLoaderWine::vendorLibraryAndItsDependencyComeFromItsFolder()
{
    if (!m_skip.isEmpty())
        QSKIP(qPrintable(m_skip));
    const QDir probeDir = QFileInfo(kProbe).absoluteDir();
    QProcess process;
    process.setProcessEnvironment(m_env);
    // The working directory holds the planted probe_dep.dll and planted.dll.
    process.setWorkingDirectory(probeDir.filePath(u"cwd"_s));
    process.start(kWine, {kProbe, probeDir.filePath(u"vendor/probe_vendor.dll"_s)});
    // The first run creates the prefix, which takes a while on a busy machine.
    QVERIFY(process.waitForFinished(240000));
    const QString out
            = QString::fromLocal8Bit(process.readAllStandardOutput()).remove(u'\r').trimmed();
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(out.split(u'\n'),
             QStringList({u"restricted: true"_s, u"dependency: beside"_s, u"missing export: null"_s,
                          u"planted by name: refused"_s}));
}

QTEST_GUILESS_MAIN(TestLibraryLoaderWine)
#include "test_library_loader_wine.moc"
