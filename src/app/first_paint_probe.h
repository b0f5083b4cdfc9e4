#pragma once

// Start-up measurement: with BALCOR_FIRST_PAINT_PROBE=1 in the environment, the program ends as
// soon as its window has been painted once, printing one line on stdout:
//   first-paint ms=<since main started> rss-kb=<resident memory then, Linux only>
//               anon-kb=<the part of it that is not mapped files> epoch-ns=<the system clock then>
// Whole-process times are measured from outside, from before the program is started to that
// clock and to its exit (bench/startup compares them with a bare Qt window that uses this same
// header). Header-only, so the bare window links nothing of ours.

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>

namespace balcor {

class FirstPaintProbe final : public QObject
{
public:
    /// Starts the clock; install() then watches `window`. Nothing happens unless the
    /// environment asks for it.
    FirstPaintProbe() { m_clock.start(); }

    static bool requested()
    {
        return qEnvironmentVariableIntValue("BALCOR_FIRST_PAINT_PROBE") == 1;
    }

    void install(QWidget *window)
    {
        m_window = window;
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (!m_done && event->type() == QEvent::Paint && watched->isWidgetType()
            && static_cast<QWidget *>(watched)->window() == m_window) {
            m_done = true;
            // After this paint cycle has finished.
            QTimer::singleShot(0, this, [this] {
                const auto now = std::chrono::system_clock::now().time_since_epoch();
                std::printf(
                        "first-paint ms=%lld rss-kb=%lld anon-kb=%lld epoch-ns=%lld\n",
                        static_cast<long long>(m_clock.elapsed()), statusKb("VmRSS:"),
                        statusKb("RssAnon:"),
                        static_cast<long long>(
                                std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
                std::fflush(stdout);
                QApplication::quit();
            });
        }
        return false;
    }

private:
    // A line of /proc/self/status in KiB ("VmRSS:", all resident pages; "RssAnon:", those of
    // the process's own memory, without the mapped files of libraries and fonts).
    static long long statusKb(QByteArrayView field)
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
        }
        return -1;
    }

    QElapsedTimer m_clock;
    QWidget *m_window = nullptr;
    bool m_done = false;
};

} // namespace balcor
