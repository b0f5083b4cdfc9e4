#pragma once

#include "platform/local_store.h"
#include "services/journal/hold_point.h"

#include <QByteArray>

namespace balcor::test {

/// From the named hold point on, the store's journal writes fail as a disk that just filled up
/// would; the journal writes again once the object goes (and the hold hook with it).
class DiskFullAt
{
public:
    DiskFullAt(LocalStore &store, const char *point)
        : m_store(store)
    {
        setHoldHook([&store, point = QByteArray(point)](const char *name) -> QCoro::Task<> {
            if (point == name)
                store.failJournalWritesForTest(true);
            co_return;
        });
    }
    ~DiskFullAt()
    {
        m_store.failJournalWritesForTest(false);
        setHoldHook({});
    }
    DiskFullAt(const DiskFullAt &) = delete;
    DiskFullAt &operator=(const DiskFullAt &) = delete;

private:
    LocalStore &m_store;
};

} // namespace balcor::test
