#include "capture_server.h"

#include "escpos_render.h"

#include <QDir>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTcpSocket>

#include <memory>

namespace balcor::capture {

namespace {

bool writeAtomically(const QString &path, const QByteArray &data, QString *error)
{
    // QSaveFile renames a finished temporary file into place, so whoever polls the folder never
    // reads half a job.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

bool writePng(const QString &path, const QImage &image, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

CaptureServer::CaptureServer(QString outDir, bool png, QObject *parent)
    : QObject(parent)
    , m_outDir(std::move(outDir))
    , m_png(png)
{
    // A restart on the same folder continues the numbering instead of overwriting earlier jobs.
    m_nextJob = firstFreeJobNumber();
    connect(&m_server, &QTcpServer::newConnection, this, &CaptureServer::accept);
}

bool CaptureServer::listen(quint16 port, QString *error)
{
    if (m_server.listen(QHostAddress::LocalHost, port))
        return true;
    *error = m_server.errorString();
    return false;
}

int CaptureServer::firstFreeJobNumber() const
{
    static const QRegularExpression pattern(QStringLiteral("^job-(\\d+)\\.bin$"));
    int highest = 0;
    const QStringList names = QDir(m_outDir).entryList({QStringLiteral("job-*.bin")}, QDir::Files);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (match.hasMatch())
            highest = std::max(highest, match.captured(1).toInt());
    }
    return highest + 1;
}

void CaptureServer::accept()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        auto data = std::make_shared<QByteArray>();
        auto finished = std::make_shared<bool>(false);
        const auto end = [this, socket, data, finished] {
            if (*finished)
                return;
            *finished = true;
            data->append(socket->readAll());
            finish(socket, *data);
        };
        connect(socket, &QTcpSocket::readyRead, this,
                [socket, data] { data->append(socket->readAll()); });
        // A print client half-closes its side when the job is sent and waits for the printer to
        // close; CUPS's socket backend does exactly that.
        connect(socket, &QTcpSocket::readChannelFinished, this, end);
        connect(socket, &QTcpSocket::disconnected, this, end);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void CaptureServer::finish(QTcpSocket *socket, const QByteArray &data)
{
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->disconnectFromHost();
    // A connection that sent nothing (a port probe) is not a job.
    if (data.isEmpty())
        return;

    const QString stem = QStringLiteral("job-%1").arg(m_nextJob++, 4, 10, QLatin1Char('0'));
    const QDir dir(m_outDir);
    QStringList notes;
    QString error;
    if (m_png) {
        const escpos::Page page = escpos::layOut(data);
        notes = page.notes;
        const QString pngPath = dir.filePath(stem + QStringLiteral(".png"));
        if (!writePng(pngPath, escpos::paint(page), &error))
            Q_EMIT saveFailed(pngPath, error);
    }
    // The .bin comes last: its appearance says the job is complete.
    const QString binPath = dir.filePath(stem + QStringLiteral(".bin"));
    if (!writeAtomically(binPath, data, &error)) {
        Q_EMIT saveFailed(binPath, error);
        return;
    }
    Q_EMIT jobSaved(binPath, data.size(), notes);
}

} // namespace balcor::capture
