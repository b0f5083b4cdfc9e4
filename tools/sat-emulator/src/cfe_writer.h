#pragma once

#include "civil_time.h"
#include "emulator_config.h"
#include "sale_rules.h"

#include <pugixml.hpp>

#include <string>

namespace balcor::satemu {

/// Identity of one document the device authorises: number, time, random code and key.
struct Emission
{
    CivilTime time;
    std::string number; ///< nCFe, 6 digits
    std::string randomCode; ///< cNF, 6 digits
    std::string key; ///< 44 digits
    std::string qrSignature; ///< assinaturaQRCODE, 344 characters

    /// Derives cNF and the key. cNF comes from a hash of the other parts rather than a random
    /// source, so that a fixed clock gives the same documents on every run.
    static Emission make(const EmulatorConfig &config, const std::string &issuerCnpj, int number,
                         const CivilTime &time);
    /// Fills qrSignature from the values the QR code of the receipt carries.
    void sign(const std::string &total, const std::string &customer);
};

/// The authorised CF-e (output layout 0.07) for a sale that passed checkSale. One line of UTF-8.
std::string writeAuthorisedSale(const pugi::xml_document &input, const SaleAmounts &amounts,
                                const EmulatorConfig &config, const Emission &emission);

/// The authorised CFeCanc for the cancellation of `authorisedSale` (as written above) requested
/// by the `cancelInput` document.
std::string writeAuthorisedCancel(const pugi::xml_document &authorisedSale,
                                  const pugi::xml_document &cancelInput,
                                  const EmulatorConfig &config, const Emission &emission);

} // namespace balcor::satemu
