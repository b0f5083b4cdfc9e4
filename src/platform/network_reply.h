#pragma once

#include <QNetworkReply>

#include <coroutine>
#include <memory>

namespace balcor {

/// Deletes a reply once control is back in the event loop. A coroutine awaiting a reply resumes
/// inside the reply's finished() signal, which a transfer timeout emits from within the reply's
/// own abort(): deleting the reply there, when the coroutine ends, pulls it from under the code
/// still running.
struct DeleteReplyLater
{
    void operator()(QNetworkReply *reply) const
    {
        if (reply)
            reply->deleteLater();
    }
};

/// A reply owned by the coroutine that awaits it.
using NetworkReplyPtr = std::unique_ptr<QNetworkReply, DeleteReplyLater>;

/// `co_await replyFinished(reply)`: resumes the awaiting coroutine inside the reply's finished()
/// signal, in the reply's own context. An owner whose destructor aborts its replies thus runs
/// their coroutines to their end while everything they touch is still alive. (QCoro's own awaiter
/// for a reply resumes later, from a queued call, from version 0.9 on: by then such an owner and
/// the reply are freed.)
class ReplyFinished
{
public:
    explicit ReplyFinished(QNetworkReply *reply)
        : m_reply(reply)
    { }

    bool await_ready() const noexcept { return m_reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        QObject::connect(
                m_reply, &QNetworkReply::finished, m_reply, [awaiting] { awaiting.resume(); },
                static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));
    }
    void await_resume() const noexcept { }

private:
    QNetworkReply *m_reply;
};

inline ReplyFinished replyFinished(QNetworkReply *reply)
{
    return ReplyFinished(reply);
}

} // namespace balcor
