#include "services/nfce/note_numbering.h"

#include "platform/local_store.h"

#include <QRandomGenerator>

namespace balcor::nfce {

NoteNumbering::NoteNumbering(LocalStore &store)
    : m_store(store)
{ }

QString NoteNumbering::storeKey(int serie)
{
    return QStringLiteral("nfceNextNumber.") + QString::number(serie);
}

qint64 NoteNumbering::next(int serie) const
{
    const StoreValue value = m_store.get(storeKey(serie));
    return value.isNothing() ? 1 : value.asInt();
}

qint64 NoteNumbering::reserve(int serie)
{
    if (serie < 0 || serie > 999)
        throw NumberingError("series out of 0..999");
    const qint64 number = next(serie);
    if (number > 999999999)
        throw NumberingError("the series has used up its numbers");
    const int failedBefore = m_store.failedWrites();
    m_store.put(storeKey(serie), StoreValue::integer(number + 1));
    // The ordinary put reaches the disk later; the number is only handed out once the next one
    // is on disk, so a crash right after this call cannot hand it out again.
    m_store.flush();
    if (m_store.failedWrites() != failedBefore)
        throw NumberingError("the store did not write the next note number");
    return number;
}

int NoteNumbering::randomCode(qint64 number)
{
    for (;;) {
        const int code = int(QRandomGenerator::system()->bounded(100000000));
        if (code != number)
            return code;
    }
}

} // namespace balcor::nfce
