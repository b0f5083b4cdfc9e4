#include "sim_clock.h"

#include <atomic>

namespace balcor::sefazsim {

namespace {
std::atomic<int> shiftMinutes {0};
} // namespace

void setClockShiftMinutes(int minutes)
{
    shiftMinutes = minutes;
}

QDateTime simNow()
{
    return QDateTime::currentDateTimeUtc().addSecs(qint64(shiftMinutes) * 60);
}

QByteArray simTimestamp()
{
    return simNow().toOffsetFromUtc(-3 * 3600).toString(Qt::ISODate).toUtf8();
}

} // namespace balcor::sefazsim
