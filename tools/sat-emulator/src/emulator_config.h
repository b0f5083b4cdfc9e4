#pragma once

#include "civil_time.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace balcor::satemu {

/// How the emulated device misbehaves on purpose (the "fault" key).
struct FaultMode
{
    enum class Kind {
        None,
        Disconnected,
        Busy,
        Error, ///< six-field error answer with a chosen code
        Error5, ///< five-field error answer (no CCCC), as some emulators send
        Thirteen, ///< the normal answer with one field too many
        NoKey, ///< an authorised sale's answer cut after its time stamp: no chaveConsulta
        Cp1252, ///< the normal answer with its texts in windows-1252
        Null, ///< a null pointer instead of an answer
        Slow, ///< the normal answer after a delay
        BadBase64, ///< the normal answer with a corrupted document field
        ShortBase64, ///< the normal answer with the document field cut to a length
        Hang, ///< the call takes effect, then does not return (for a while, or ever)
        Garbage, ///< an authorised call answers unreadable text instead of its answer
        Die, ///< the call takes effect, then the process is killed before it returns
    };
    static constexpr int Forever = -1; ///< amount of a Hang without a limit
    Kind kind = Kind::None;
    std::string code; ///< EEEEE of Error / Error5
    std::string cccc; ///< CCCC of Error
    std::string message; ///< message of Error / Error5; empty = the standard text of the code
    int amount = 0; ///< milliseconds of Slow and Hang, characters of ShortBase64
};

/// What the emulator is told by its configuration file; every key is optional.
struct EmulatorConfig
{
    std::filesystem::path source; ///< the file read; empty when only defaults apply

    std::string activationCode = "12345678";
    std::filesystem::path stateDir;
    std::filesystem::path xsdPath; ///< empty: the built-in schema, unless schemaCheck is off
    bool schemaCheck = true; ///< off only when the configuration says `xsd=` (empty)

    // Identities the device accepts: one issuer and one commercial application, as a development
    // kit activated for a test issuer. The defaults are what the application's document builder
    // writes in the test environment.
    std::string issuerCnpj = "08238299000129";
    std::string issuerIe = "149392863111";
    std::string softwareHouseCnpj = "16716114000172";
    std::string signAc = "ORW-RMB ELTWUQL HW QTMZII G JXBGQLGTVN WY SAT";

    // What the device writes about itself and its issuer.
    std::string serial = "900004019";
    std::string issuerName = "Comércio de Cosméticos São João Ltda";
    std::string issuerTradeName = "Cosméticos São João";
    std::string issuerStreet = "Avenida Paulista";
    std::string issuerNumber = "1578";
    std::string issuerComplement = "Loja 3";
    std::string issuerDistrict = "Bela Vista";
    std::string issuerCity = "São Paulo";
    std::string issuerCep = "01310200";
    std::string issuerRegime = "1"; ///< cRegTrib (1 = Simples Nacional)
    std::string cashRegister; ///< numeroCaixa written by the device; empty = the sale's own
    std::string environment = "2"; ///< tpAmb (2 = test)
    std::string softwareVersion = "010300"; ///< versaoSB

    std::optional<CivilTime> fixedClock;
    std::int64_t clockOffsetSeconds = 0;

    FaultMode fault;

    /// The device's wall clock: the fixed clock or local time, plus the offset.
    CivilTime now() const;
};

/// A configuration that cannot be used as written (unknown key, bad value, missing file).
class ConfigError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Finds and reads the configuration: the file named by BALCOR_SAT_EMULATOR_CONFIG, else
/// sat-emulator.conf beside the library, else the defaults. Read again at every call so that a
/// test can change the device's behaviour between two calls.
EmulatorConfig loadConfig();

/// Reads a configuration text (key=value lines); relative paths are taken from `baseDir`.
EmulatorConfig parseConfig(const std::string &text, const std::filesystem::path &baseDir);

/// Folder holding this library file.
std::filesystem::path libraryDir();

} // namespace balcor::satemu
