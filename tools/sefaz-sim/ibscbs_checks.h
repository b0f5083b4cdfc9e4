#pragma once

#include "qr_code_check.h"

#include <pugixml.hpp>

namespace balcor::sefazsim {

/// The state's rules on the IBS/CBS groups of a note (items' IBSCBS, total/IBSCBSTot and the
/// Simples Nacional's gTribSN), applied after the schema and the signature. Rule 1115 (an item
/// without the group) is the server's own switch.
Rejection checkIbsCbs(pugi::xml_node infNFe);

} // namespace balcor::sefazsim
