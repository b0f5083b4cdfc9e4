#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "platform/reply_guard.h"

#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace balcor {

/// The checker refused a call (a feed URL it will not use, an interval out of range).
class UpdateCheckerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A feed that is not a readable appcast.
class AppcastError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// One release offered by the appcast feed.
struct UpdateInfo
{
    QString version; // the machine version compared with ours
    QString displayVersion; // shortVersionString, or version when absent
    QString title;
    QString notes; // release notes (description), plain or HTML
    QUrl downloadPage; // the item's link, else the enclosure URL
    bool critical = false;
};

/// Reads an RSS appcast (items with sparkle:version / shortVersionString on the item or its
/// enclosure, sparkle:os, critical updates) and tells when a newer release exists. It never
/// downloads or runs anything: the user is offered the download page.
class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    explicit UpdateChecker(QString currentVersion, QObject *parent = nullptr);
    ~UpdateChecker() override;

    /// Raises UpdateCheckerError for anything but https (or http to this machine).
    void setFeedUrl(const QUrl &url);
    QUrl feedUrl() const { return m_feedUrl; }
    /// Starts a check and returns at once; the outcome arrives as a signal.
    void checkInBackground();
    /// Periodic checks every `seconds` (at least 60). Raises UpdateCheckerError otherwise.
    void setCheckInterval(int seconds);
    int checkInterval() const { return m_intervalSeconds; }
    /// Bounds of the feed's answer: 1 MiB and 60 s by default (a feed is a few kilobytes).
    void setLimits(ReplyLimits limits) { m_limits = limits; }

    /// One check: the newest release for this platform when it is newer than ours.
    /// Raises AppcastError or a network error text as AppcastError.
    QCoro::Task<std::optional<UpdateInfo>> check();

    /// The newest item of the feed that applies to `os` ("windows" or "linux"; items without
    /// sparkle:os apply everywhere) and is newer than currentVersion. Raises AppcastError.
    static std::optional<UpdateInfo> pickUpdate(const QByteArray &feed,
                                                const QString &currentVersion, const QString &os);
    /// Negative, zero or positive as a is older, equal or newer than b, comparing numbers as
    /// numbers and text parts as text, a pre-release ("1.0b1") older than its release ("1.0").
    static int compareVersions(const QString &a, const QString &b);
    /// "windows" or "linux": the sparkle:os value of this build.
    static QString currentOs();

Q_SIGNALS:
    void updateAvailable(const balcor::UpdateInfo &info);
    void upToDate();
    void checkFailed(const QString &reason);

private:
    QCoro::Task<> runCheck();

    QString m_currentVersion;
    QUrl m_feedUrl;
    int m_intervalSeconds = 0;
    bool m_checking = false;
    bool m_closing = false;
    QTimer m_timer;
    QNetworkAccessManager *m_network;
    ReplyLimits m_limits {1024 * 1024, std::chrono::seconds(60)};
};

} // namespace balcor

Q_DECLARE_METATYPE(balcor::UpdateInfo)
