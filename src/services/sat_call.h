#pragma once

#include "services/sat_service.h"

#include <QString>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <stdexcept>

namespace balcor {

/// A fiscal operation that failed: notice() says what failed in plain Portuguese for the user;
/// what() is the whole story for the diagnostic output.
class FiscalError : public std::runtime_error
{
public:
    FiscalError(QString notice, const std::string &detail)
        : std::runtime_error(detail)
        , m_notice(std::move(notice))
    { }
    const QString &notice() const { return m_notice; }

private:
    QString m_notice;
};

/// Runs the calls into the SAT library away from the user-interface thread. A device can take
/// seconds, or hang: the window keeps painting meanwhile, and a call waits for the one before it,
/// since there is one device and it does one thing at a time.
class SatCall
{
public:
    SatCall() = delete;

    /// Runs `call` on the device thread; completes with its answer or raises what it raised.
    static QCoro::Task<SatAnswer> run(std::function<SatAnswer()> call);
    /// The device's one thread, for work that returns something else than an answer map (start
    /// it with startOffThread). Never destroyed: a call the device never answers cannot hold up
    /// the end of the program.
    static QThreadPool *deviceThread();

    /// "SAT: <EEEEE> (<CCCC>) - <message>" for a device's refusal, the rejection code left out
    /// when there is none (0000, or an answer in five fields, whose message is its third field).
    static QString refusalText(const SatAnswer &answer);

    /// What the user is told when `error` ended a fiscal operation.
    static QString noticeFor(const std::exception &error);
    /// The same for whatever the current exception is (inside a catch block).
    static QString noticeForCurrent();
};

} // namespace balcor
