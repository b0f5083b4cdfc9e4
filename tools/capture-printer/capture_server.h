#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

namespace balcor::capture {

/// A raw socket printer on 127.0.0.1 (the "JetDirect" protocol of port 9100): every connection
/// is one job, saved byte for byte as job-NNNN.bin in the output folder, and, when asked, drawn
/// as job-NNNN.png beside it.
class CaptureServer final : public QObject
{
    Q_OBJECT
public:
    CaptureServer(QString outDir, bool png, QObject *parent = nullptr);

    /// Starts listening; port 0 takes a free one. False, with the reason, when it cannot.
    bool listen(quint16 port, QString *error);
    quint16 port() const { return m_server.serverPort(); }

Q_SIGNALS:
    /// A job's files are complete: the .bin (and the .png, written before it) can be read.
    void jobSaved(const QString &binPath, qsizetype bytes, const QStringList &renderNotes);
    void saveFailed(const QString &path, const QString &reason);

private:
    void accept();
    void finish(QTcpSocket *socket, const QByteArray &data);
    int firstFreeJobNumber() const;

    QTcpServer m_server;
    QString m_outDir;
    bool m_png;
    int m_nextJob = 1;
};

} // namespace balcor::capture
