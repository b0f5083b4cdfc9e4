#pragma once

// What the journal's files share and no one else needs.

#include "models/json.h"
#include "models/unit.h"

#include <QHash>
#include <QString>

#include <optional>

class QThreadPool;

namespace balcor::journal_detail {

// A string field of a journal entry or kept report; empty when missing or not a string.
QString text(const Json &json, const char *key);
bool isKey(const QString &key);
// "CFe" + 44 digits, or the 44 digits alone; empty for anything else.
QString keyDigits(QString value);
// The one thread the journal's writes wait for the disk on.
QThreadPool &journalThread();
// The operations running in this process, with how many marks each (FiscalJournal::setRunning).
QHash<QString, int> &running();
bool isRunning(const QString &id);
std::optional<Unit> signedInUnit();
qint64 selectedUnitId();

// Marks an operation as running for as long as it lives: the walks leave it alone meanwhile.
// Marks nest (a flow's mark and a step's own), so the innermost end does not clear the flow's.
class RunningMark
{
public:
    explicit RunningMark(QString id);
    ~RunningMark();
    RunningMark(const RunningMark &) = delete;
    RunningMark &operator=(const RunningMark &) = delete;

private:
    QString m_id;
};

} // namespace balcor::journal_detail
