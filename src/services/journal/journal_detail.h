#pragma once

// What the journal's files share and no one else needs.

#include "models/json.h"
#include "models/unit.h"

#include <QSet>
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
// The operations running in this process (FiscalJournal::setRunning).
QSet<QString> &running();
std::optional<Unit> signedInUnit();
qint64 selectedUnitId();

} // namespace balcor::journal_detail
