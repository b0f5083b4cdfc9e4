#pragma once

#include <QByteArray>
#include <QDateTime>

namespace balcor::sefazsim {

/// The stand-in's own clock: the system's, shifted by a number of minutes so that a test can
/// make a note authorised long ago without waiting (the state folder keeps the authorisation's
/// time; a later run with a shifted clock sees it as old).
void setClockShiftMinutes(int minutes);
/// Now, by the stand-in's clock, in UTC.
QDateTime simNow();
/// simNow() as the state writes its times: seconds and SP's offset (-03:00).
QByteArray simTimestamp();

} // namespace balcor::sefazsim
