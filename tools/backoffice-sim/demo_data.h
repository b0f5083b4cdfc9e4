#pragma once

#include "sim_json.h"

#include <QDateTime>
#include <QString>

namespace balcor::sim {

/// Sign-in of the demo (and of tests that need any valid user).
inline constexpr char DemoEmail[] = "demo@balcor.local";
inline constexpr char DemoPassword[] = "balcor123";

/// The demo back office of a small chain of beauty shops: three units (two fiscal units in São
/// Paulo and one in Minas Gerais, where SAT does not apply), a catalogue of a few hundred products,
/// the staff, and a week of sales ending on the day of now, with more on that day (so the demo
/// always has something to show). The same now gives the same data.
///
/// The result is the document that BackofficeServer::setData and --data read:
/// {"units": [...], "accounts": [...], "products": [...], "people": [...], "sales": [...]}.
/// Sales carry "company_id", "salesman_id" and "charged_id" besides the fields the app reads;
/// the server filters on them.
Json makeDemoData(const QDateTime &now);

} // namespace balcor::sim
