#pragma once

#include <QByteArray>
#include <QString>

namespace balcor {

/// The local archive: copies of the CF-e documents sent to and authorised by the SAT device, in
/// the application's own data folder of the signed-in user.
class IoService
{
public:
    IoService() = delete;

    /// Writes `content` as UTF-8 into the archive file `name`, replacing a file of that name.
    /// Failures are written to the diagnostic output only: the archive never stops a fiscal flow.
    /// True when the file holds the content.
    static bool write(const QString &name, const QString &content);
    /// The same with the bytes as they are (a device's document, byte for byte).
    static bool write(const QString &name, const QByteArray &bytes);

    /// The archive path of `name`; the full path goes to the diagnostic output.
    static QString _localFile(const QString &name);
    /// The application's data folder, created when missing.
    static QString _localPath();
};

} // namespace balcor
