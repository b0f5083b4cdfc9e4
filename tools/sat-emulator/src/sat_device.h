#pragma once

#include "answer.h"
#include "emulator_config.h"

#include <string_view>

namespace balcor::satemu {

/// The emulated device: the rules it applies and the documents it authorises. One object per
/// call; everything it remembers lives in the state folder.
class SatDevice final
{
public:
    explicit SatDevice(const EmulatorConfig &config);

    Answer sendSale(int session, std::string_view activationCode, std::string_view document);
    Answer cancelLastSale(int session, std::string_view activationCode, std::string_view key,
                          std::string_view document);
    Answer query(int session);
    /// The answer recorded for `queried`, exactly as it was given, or 11003.
    Answer querySession(int session, std::string_view activationCode, int queried);

private:
    const EmulatorConfig &m_config;
};

} // namespace balcor::satemu
