#pragma once

#include <QNetworkReply>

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

} // namespace balcor
