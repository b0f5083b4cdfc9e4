#pragma once

#include "qr_code_check.h"

#include <pugixml.hpp>

namespace balcor::sefazsim {

/// The state's rules on the IBS/CBS groups of a note (items' IBSCBS, total/IBSCBSTot and the
/// Simples Nacional's gTribSN), applied after the schema and the signature.
struct IbsCbsChecks
{
    /// Rule 1115 (an item without its IBSCBS group): in production it is "implementação
    /// futura"; SP's homologation has been reported to apply it already.
    bool requireGroup = false;

    Rejection check(pugi::xml_node infNFe) const;
};

} // namespace balcor::sefazsim
