#pragma once

#include <QByteArray>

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

} // namespace balcor::test
