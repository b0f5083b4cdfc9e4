#pragma once

#include <string>
#include <vector>

namespace balcor::satemu {

/// The library functions, by the first two digits of their answer codes.
enum class Function { SendSale, CancelLastSale, QueryDevice, QuerySession };

/// A pipe-separated answer, kept as fields until it leaves the library so that the fault modes
/// can bend it.
struct Answer
{
    static constexpr std::size_t DocumentField = 6; ///< arquivoCFeBase64 (7th field)

    std::vector<std::string> fields;

    bool isSuccess() const; ///< EEEEE ends in 000
    /// A sale or cancellation the device authorised (06000, 07000).
    bool isAuthorised() const;
    std::string text() const;

    /// An answer text split at every '|', so that text() gives back the same bytes.
    static Answer parse(const std::string &text);

    /// numeroSessao|EEEEE|CCCC|mensagem|| (six fields, as real devices answer errors).
    static Answer error(int session, const std::string &code, const std::string &cccc,
                        const std::string &message, const std::string &detail = {});
};

/// "06" for EnviarDadosVenda, "07" for CancelarUltimaVenda, "08" for ConsultarSAT, "11" for
/// ConsultarNumeroSessao.
std::string codePrefix(Function function);

/// The standard's text for an answer code; "Erro desconhecido" for a code it does not name.
std::string standardMessage(const std::string &code);

/// Name of the exported function, for the diagnostic lines.
const char *functionName(Function function);

} // namespace balcor::satemu
