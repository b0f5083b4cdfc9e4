#pragma once

// The state's stand-in (balcor-sefaz-sim) as the counter's tests run it: its certificates made by
// itself for the shop's CNPJ, one process per state folder, stopped with SIGTERM (killed on
// Windows). The state folder outlives a process so that a restart finds what the state holds.

#include "support/process_control.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <stdexcept>

namespace balcor::test {

class SefazStandIn
{
public:
    /// Certificates for `cnpj` (the A1 with `password`) in a folder of their own.
    static bool makeCertificates(const QString &exe, const QString &dir, const QString &cnpj,
                                 const QByteArray &password)
    {
        QProcess process;
        process.start(exe,
                      {QStringLiteral("--gerar-certificados"), dir, QStringLiteral("--cnpj"), cnpj,
                       QStringLiteral("--senha"), QString::fromUtf8(password)});
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
                && process.exitCode() == 0;
    }

    /// Whether this build of the stand-in checks QR codes against a CSC (--csc).
    static bool checksCsc(const QString &exe)
    {
        QProcess process;
        process.start(exe, {QStringLiteral("--help")});
        process.waitForFinished(20000);
        const QByteArray help = process.readAllStandardOutput() + process.readAllStandardError();
        return help.contains("--csc");
    }

    SefazStandIn(QString exe, QString certificates, QString stateDir)
        : m_exe(std::move(exe))
        , m_certificates(std::move(certificates))
        , m_stateDir(std::move(stateDir))
    { }
    ~SefazStandIn() { stop(); }
    SefazStandIn(const SefazStandIn &) = delete;
    SefazStandIn &operator=(const SefazStandIn &) = delete;

    /// Starts a process on the state folder with `extra` options; its address up to "/ws".
    QUrl start(const QStringList &extra = {})
    {
        stop();
        m_process.start(m_exe,
                        QStringList {QStringLiteral("--certificados"), m_certificates,
                                     QStringLiteral("--estado"), m_stateDir}
                                + extra);
        if (!m_process.waitForStarted(10000))
            throw std::runtime_error("the stand-in does not start");
        while (!m_process.canReadLine() && m_process.waitForReadyRead(20000)) { }
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        if (!line.startsWith(QStringLiteral("listening on https://127.0.0.1:")))
            throw std::runtime_error("unexpected first line of the stand-in: " + line.toStdString()
                                     + " " + m_process.readAllStandardError().toStdString());
        m_url = QUrl(line.mid(13));
        return m_url;
    }
    void stop() { stopProcess(m_process); }
    QUrl url() const { return m_url; }

    /// Keys of the notes the state holds as authorised.
    QStringList authorisedKeys() const
    {
        QStringList keys;
        for (const QString &name :
             QDir(m_stateDir + QStringLiteral("/autorizadas")).entryList(QDir::Files, QDir::Name))
            keys << name.left(44);
        return keys;
    }
    /// File names of the events the state registered ("<key>-<tpEvento>-<nSeq>.xml", nSeq
    /// unpadded).
    QStringList events() const
    {
        return QDir(m_stateDir + QStringLiteral("/eventos")).entryList(QDir::Files, QDir::Name);
    }
    /// The kept requests (request line, headers and body), in arrival order.
    QList<QByteArray> requests(const QString &service = {}) const
    {
        QList<QByteArray> out;
        const QDir dir(m_stateDir + QStringLiteral("/pedidos"));
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            if (!service.isEmpty() && !name.contains(service))
                continue;
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                out += file.readAll();
        }
        return out;
    }
    /// Series and number of every note sent for authorisation, in order ("serie/nNF/key").
    QStringList sentNotes() const
    {
        static const QRegularExpression id(QStringLiteral("Id=\"NFe(\\d{44})\""));
        static const QRegularExpression serie(QStringLiteral("<serie>(\\d+)</serie>"));
        static const QRegularExpression number(QStringLiteral("<nNF>(\\d+)</nNF>"));
        QStringList notes;
        for (const QByteArray &request : requests(QStringLiteral("NFeAutorizacao4"))) {
            const QString text = QString::fromUtf8(request);
            notes << serie.match(text).captured(1) + u'/' + number.match(text).captured(1) + u'/'
                            + id.match(text).captured(1);
        }
        return notes;
    }

private:
    QString m_exe;
    QString m_certificates;
    QString m_stateDir;
    QProcess m_process;
    QUrl m_url;
};

} // namespace balcor::test
