#pragma once

#include "emulator_config.h"

#include <pugixml.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace balcor::satemu {

/// A refusal of the document's content: `code` is the CCCC rejection code of the answer.
class Rejected : public std::runtime_error
{
public:
    Rejected(std::string code, const std::string &reason)
        : std::runtime_error(reason)
        , code(std::move(code))
    { }
    std::string code;
};

/// Amounts of one item line, in cents, as the device computes them.
struct ItemAmounts
{
    pugi::xml_node det;
    std::int64_t gross = 0; ///< vProd = round(qCom * vUnCom, 2)
    std::int64_t discount = 0; ///< vDesc
    std::int64_t other = 0; ///< vOutro
    std::int64_t apportionedDiscount = 0; ///< vRatDesc: share of the subtotal discount
    std::int64_t apportionedSurcharge = 0; ///< vRatAcr: share of the subtotal surcharge
    std::int64_t net = 0; ///< vItem
};

/// Everything the device fills into the authorised CF-e, in cents.
struct SaleAmounts
{
    std::vector<ItemAmounts> items;
    std::int64_t gross = 0; ///< ICMSTot/vProd
    std::int64_t discount = 0; ///< ICMSTot/vDesc
    std::int64_t other = 0; ///< ICMSTot/vOutro
    std::int64_t subtotalDiscount = 0; ///< DescAcrEntr/vDescSubtot
    std::int64_t subtotalSurcharge = 0; ///< DescAcrEntr/vAcresSubtot
    std::int64_t total = 0; ///< vCFe
    std::int64_t paid = 0; ///< sum of vMP
    std::int64_t change = 0; ///< vTroco
    std::string customer; ///< dest CPF or CNPJ, empty when none
};

/// Applies the device's content rules to a well-formed sale document (root CFe) and computes the
/// amounts it fills in. Throws Rejected with the rejection code of the first rule broken.
SaleAmounts checkSale(const pugi::xml_document &sale, const EmulatorConfig &config);

/// Text of the customer's CPF or CNPJ in a dest element; empty when there is none.
std::string customerId(pugi::xml_node dest);

} // namespace balcor::satemu
