#pragma once

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QtGlobal>

#include <cstdio>

#include <unistd.h>

namespace balcor::test {

/// What the process writes to a standard stream (stderr unless told) while it lives; echoed
/// back afterwards for the test log. Qt's messages go to stdout under QtTest's logger.
class OutputCapture
{
public:
    explicit OutputCapture(int fd = STDERR_FILENO)
        : m_fd(fd)
        , m_stream(fd == STDOUT_FILENO ? stdout : stderr)
    {
        std::fflush(m_stream);
        m_file = std::tmpfile();
        m_saved = ::dup(m_fd);
        ::dup2(::fileno(m_file), m_fd);
    }
    ~OutputCapture() { finish(); }

    QByteArray finish()
    {
        if (m_saved >= 0) {
            std::fflush(m_stream);
            ::dup2(m_saved, m_fd);
            ::close(m_saved);
            m_saved = -1;
            std::rewind(m_file);
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
                m_text.append(buffer, static_cast<qsizetype>(n));
            std::fclose(m_file);
            std::fwrite(m_text.constData(), 1, static_cast<std::size_t>(m_text.size()), m_stream);
        }
        return m_text;
    }

private:
    int m_fd;
    std::FILE *m_stream;
    std::FILE *m_file = nullptr;
    int m_saved = -1;
    QByteArray m_text;
};

/// The Qt messages (qInfo, qWarning...) of every thread while it lives, each on a line; they still
/// reach the test's log as well. QtTest writes them to stdout or to the file of its -o option (as
/// under Wine, where it writes nothing to a redirected stdout): a stream capture may not see them.
/// One at a time.
class MessageCapture
{
public:
    MessageCapture()
    {
        const QMutexLocker lock(&mutex());
        Q_ASSERT(!active());
        active() = this;
        m_previous = qInstallMessageHandler(&record);
    }
    ~MessageCapture() { finish(); }

    QByteArray finish()
    {
        if (m_previous) {
            qInstallMessageHandler(m_previous);
            m_previous = nullptr;
            const QMutexLocker lock(&mutex());
            active() = nullptr;
        }
        const QMutexLocker lock(&mutex());
        return m_text;
    }

private:
    static QMutex &mutex()
    {
        static QMutex instance;
        return instance;
    }
    static MessageCapture *&active()
    {
        static MessageCapture *instance = nullptr;
        return instance;
    }
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        QtMessageHandler previous = nullptr;
        {
            const QMutexLocker lock(&mutex());
            if (MessageCapture *capture = active()) {
                capture->m_text.append(text.toUtf8()).append('\n');
                previous = capture->m_previous;
            }
        }
        if (previous)
            previous(type, context, text);
    }

    QtMessageHandler m_previous = nullptr;
    QByteArray m_text;
};

} // namespace balcor::test
