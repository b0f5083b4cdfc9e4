#include "platform/update_checker.h"

#include "platform/network_reply.h"
#include "platform/reply_guard.h"
#include "platform/url_policy.h"
#include "platform/xml_depth.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <pugixml.hpp>

#include <memory>
#include <vector>

namespace balcor {

namespace {

enum class PartType { Number, Period, Text };

PartType typeOf(QChar c)
{
    if (c.isDigit())
        return PartType::Number;
    if (c == QLatin1Char('.') || c.isSpace())
        return PartType::Period;
    return PartType::Text;
}

struct Part
{
    PartType type;
    QString text;
};

// "1.10b2" → 1 . 10 b 2: runs of digits and runs of other text; every separator is its own part.
std::vector<Part> splitVersion(const QString &version)
{
    std::vector<Part> parts;
    for (const QChar c : version) {
        const PartType t = typeOf(c);
        if (parts.empty() || parts.back().type != t || t == PartType::Period)
            parts.push_back({t, QString(c)});
        else
            parts.back().text += c;
    }
    return parts;
}

int compareNumbers(const QString &a, const QString &b)
{
    // Digits only: compare without overflow by length after dropping leading zeros.
    auto strip = [](const QString &s) {
        qsizetype i = 0;
        while (i + 1 < s.size() && s[i] == QLatin1Char('0'))
            ++i;
        return s.mid(i);
    };
    const QString x = strip(a), y = strip(b);
    if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
}

const char *attr(const pugi::xml_node &node, const char *name)
{
    return node.attribute(name).value();
}

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8).trimmed();
}

} // namespace

int UpdateChecker::compareVersions(const QString &a, const QString &b)
{
    const auto pa = splitVersion(a);
    const auto pb = splitVersion(b);
    const size_t n = std::min(pa.size(), pb.size());
    for (size_t i = 0; i < n; ++i) {
        const Part &x = pa[i];
        const Part &y = pb[i];
        if (x.type == y.type) {
            int c = 0;
            if (x.type == PartType::Number)
                c = compareNumbers(x.text, y.text);
            else if (x.type == PartType::Text)
                c = x.text.compare(y.text);
            if (c != 0)
                return c < 0 ? -1 : 1;
            continue;
        }
        // Different kinds at the same place: a number or separator beats text ("1.1" > "1.1b"),
        // and a number beats a separator ("1.1.1" vs "1.1a" is settled above).
        if (x.type != PartType::Text && y.type == PartType::Text)
            return 1;
        if (x.type == PartType::Text && y.type != PartType::Text)
            return -1;
        return x.type == PartType::Number ? 1 : -1;
    }
    if (pa.size() == pb.size())
        return 0;
    // The longer one is newer ("1.0.1" > "1.0") unless what it adds is text ("1.0b" < "1.0").
    const bool aLonger = pa.size() > pb.size();
    const Part &extra = aLonger ? pa[n] : pb[n];
    const bool longerIsNewer = extra.type != PartType::Text;
    return (aLonger == longerIsNewer) ? 1 : -1;
}

QString UpdateChecker::currentOs()
{
#ifdef Q_OS_WIN
    return QStringLiteral("windows");
#else
    return QStringLiteral("linux");
#endif
}

std::optional<UpdateInfo>
UpdateChecker::pickUpdate(const QByteArray &feed, const QString &currentVersion, const QString &os)
{
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed
            = doc.load_buffer(feed.constData(), size_t(feed.size()), pugi::parse_default);
    if (!parsed)
        throw AppcastError(std::string("the update feed is not XML: ") + parsed.description());
    if (xmlNestsDeeperThan(doc, kMaxXmlDepth))
        throw AppcastError("the update feed nests deeper than " + std::to_string(kMaxXmlDepth)
                           + " levels");
    const pugi::xml_node channel = doc.child("rss").child("channel");
    if (!channel)
        throw AppcastError("the update feed has no rss/channel");

    std::optional<UpdateInfo> best;
    for (const pugi::xml_node item : channel.children("item")) {
        const pugi::xml_node enclosure = item.child("enclosure");
        const QString itemOs = text(attr(enclosure, "sparkle:os"));
        if (!itemOs.isEmpty() && !itemOs.startsWith(os, Qt::CaseInsensitive))
            continue;
        UpdateInfo info;
        info.version = text(attr(enclosure, "sparkle:version"));
        if (info.version.isEmpty())
            info.version = text(item.child_value("sparkle:version"));
        if (info.version.isEmpty())
            continue; // an item without a version cannot be compared
        info.displayVersion = text(attr(enclosure, "sparkle:shortVersionString"));
        if (info.displayVersion.isEmpty())
            info.displayVersion = text(item.child_value("sparkle:shortVersionString"));
        if (info.displayVersion.isEmpty())
            info.displayVersion = info.version;
        info.title = text(item.child_value("title"));
        info.notes = text(item.child_value("description"));
        QUrl page(text(item.child_value("link")));
        if (!page.isValid() || page.isEmpty())
            page = QUrl(text(attr(enclosure, "url")));
        info.downloadPage = page;
        info.critical = bool(item.child("sparkle:criticalUpdate"));
        if (compareVersions(info.version, currentVersion) <= 0)
            continue;
        if (!best || compareVersions(info.version, best->version) > 0)
            best = info;
    }
    return best;
}

UpdateChecker::UpdateChecker(QString currentVersion, QObject *parent)
    : QObject(parent)
    , m_currentVersion(std::move(currentVersion))
    , m_network(makeOutsideNetwork(this))
{
    m_timer.setSingleShot(false);
    connect(&m_timer, &QTimer::timeout, this, &UpdateChecker::checkInBackground);
}

UpdateChecker::~UpdateChecker()
{
    // A check still waiting for the feed ends here, quietly: aborting its reply lets the waiting
    // coroutine run to its end (and free itself) while everything it touches is still alive.
    m_closing = true;
    for (QNetworkReply *reply : m_network->findChildren<QNetworkReply *>())
        reply->abort();
}

void UpdateChecker::setFeedUrl(const QUrl &url)
{
    if (!isAllowedServiceUrl(url))
        throw UpdateCheckerError("refusing update feed URL " + url.toString().toStdString()
                                 + " (https, or http to this machine only)");
    m_feedUrl = url;
}

void UpdateChecker::checkInBackground()
{
    if (m_feedUrl.isEmpty())
        throw UpdateCheckerError("no update feed URL");
    runCheck();
}

void UpdateChecker::setCheckInterval(int seconds)
{
    if (seconds < 60)
        throw UpdateCheckerError("update check interval below one minute");
    m_intervalSeconds = seconds;
    m_timer.start(std::chrono::seconds(seconds));
}

QCoro::Task<std::optional<UpdateInfo>> UpdateChecker::check()
{
    QNetworkRequest request(m_feedUrl);
    request.setTransferTimeout(30000);
    prepareGuardedRequest(request);
    NetworkReplyPtr reply(m_network->get(request));
    auto *guard = new ReplyGuard(reply.get(), m_limits);
    co_await replyFinished(reply.get());
    if (guard->breach() != ReplyGuard::Breach::None)
        throw AppcastError("update feed: " + guard->breachText());
    if (reply->error() != QNetworkReply::NoError)
        throw AppcastError("update feed: " + reply->errorString().toStdString());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200)
        throw AppcastError("update feed answered HTTP " + std::to_string(status));
    co_return pickUpdate(guard->takeBody(), m_currentVersion, currentOs());
}

QCoro::Task<> UpdateChecker::runCheck()
{
    if (m_checking)
        co_return;
    m_checking = true;
    QPointer<UpdateChecker> self(this);
    std::optional<UpdateInfo> found;
    QString failure;
    try {
        found = co_await check();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self || m_closing)
        co_return;
    m_checking = false;
    if (!failure.isEmpty()) {
        qWarning().noquote() << "balcor: update check failed:" << failure;
        Q_EMIT checkFailed(failure);
    } else if (found) {
        Q_EMIT updateAvailable(*found);
    } else {
        Q_EMIT upToDate();
    }
}

} // namespace balcor
