#pragma once

#include "platform/app_folders.h"
#include "services/sat_service.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

namespace balcor::test {

/// The vendor library's file name on this system, as the program looks for it ("libsatid.dll" on
/// Windows, "libsatid.so" elsewhere).
inline QString satLibraryFile()
{
    const QString path = SatService::libraryPath(std::nullopt, QStringLiteral("."));
    return path.mid(std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\')) + 1);
}

/// A shop's folder with the SAT emulator where the path rule finds the vendor's library
/// ("<program folder>/dlls/" + satLibraryFile()), made the program's folder
/// (AppFolders::program()); the emulator's configuration (a new device memory each time) and the
/// application's data folder (the archive) are temporary too. Restores the program's folder when it
/// goes.
class SatShop
{
public:
    explicit SatShop(const QString &emulatorLibrary)
    {
        m_ok = m_shop.isValid() && m_data.isValid()
                && QDir(m_shop.path()).mkpath(QStringLiteral("dlls"))
                && QFile::copy(emulatorLibrary,
                               m_shop.path() + QStringLiteral("/dlls/") + satLibraryFile());
        AppFolders::setProgram(m_shop.path());
        // QStandardPaths reads it at each call: the archive goes to this test's own folder.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
#ifdef Q_OS_WIN
        // Windows takes the folder from the user's profile, for a process no variable moves it:
        // the archive is the test program's own folder (named after it), emptied for each shop.
        QDir(archiveFolder()).removeRecursively();
#endif
        m_ok = m_ok && newDevice() && configure(QStringLiteral("none"));
    }
    ~SatShop()
    {
        AppFolders::setProgram(QString());
        qunsetenv("BALCOR_SAT_EMULATOR_CONFIG");
    }

    bool ok() const
    {
        return m_ok;
    }
    QString path() const
    {
        return m_shop.path();
    }

    /// Forgets every sale the device made.
    bool newDevice()
    {
        m_state = std::make_unique<QTemporaryDir>();
        return m_state->isValid();
    }

    /// Rewrites the emulator's configuration; it reads it again at every call.
    bool configure(const QString &fault, const QString &extra = {})
    {
        const QString file = m_shop.path() + QStringLiteral("/sat-emulator.conf");
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        const QString text = QStringLiteral("state_dir = ") + m_state->path()
                + QStringLiteral("\nactivation_code = 12345678\n") + extra
                + QStringLiteral("fault = ") + fault + QStringLiteral("\n");
        out.write(text.toUtf8());
        out.close();
        qputenv("BALCOR_SAT_EMULATOR_CONFIG", QFile::encodeName(file));
        return true;
    }

    /// The authorised document the device keeps for `key` ("CFe" + 44 digits), as its bytes.
    QByteArray deviceDocument(const QString &key) const
    {
        return readAll(m_state->path() + QStringLiteral("/") + key + QStringLiteral(".xml"));
    }

    /// The device's state file (its numbering and last sale), as bytes: unchanged means the
    /// device did nothing.
    QByteArray stateFile() const
    {
        return readAll(m_state->path() + QStringLiteral("/state"));
    }
    /// The state folder of the device.
    QString statePath() const
    {
        return m_state->path();
    }

    /// The archive folder of the application.
    static QString archiveFolder()
    {
        return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    }
    /// The archive folder of another program the test runs with this shop (a child process),
    /// which has its own application name.
    static QString archiveFolderOf(const QString &program)
    {
        return QFileInfo(archiveFolder()).dir().filePath(program);
    }
    static QByteArray archived(const QString &name)
    {
        return readAll(archiveFolder() + QStringLiteral("/") + name);
    }
    static bool isArchived(const QString &name)
    {
        return QFile::exists(archiveFolder() + QStringLiteral("/") + name);
    }

    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }

private:
    QTemporaryDir m_shop;
    QTemporaryDir m_data;
    std::unique_ptr<QTemporaryDir> m_state;
    bool m_ok = false;
};

} // namespace balcor::test
