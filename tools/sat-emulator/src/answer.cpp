#include "answer.h"

#include <map>

namespace balcor::satemu {

bool Answer::isSuccess() const
{
    return fields.size() > 1 && fields[1].ends_with("000");
}

bool Answer::isAuthorised() const
{
    return fields.size() > 1 && (fields[1] == "06000" || fields[1] == "07000");
}

Answer Answer::parse(const std::string &text)
{
    Answer answer;
    std::size_t start = 0;
    for (;;) {
        const auto bar = text.find('|', start);
        answer.fields.push_back(text.substr(start, bar - start));
        if (bar == std::string::npos)
            return answer;
        start = bar + 1;
    }
}

std::string Answer::text() const
{
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            joined += '|';
        joined += fields[i];
    }
    return joined;
}

Answer Answer::error(int session, const std::string &code, const std::string &cccc,
                     const std::string &message, const std::string &detail)
{
    // The detail goes in mensagemSEFAZ, the one free field, and must not add fields.
    std::string cleanDetail = detail;
    for (char &c : cleanDetail) {
        if (c == '|' || c == '\n' || c == '\r')
            c = c == '|' ? '/' : ' ';
    }
    return Answer {{std::to_string(session), code, cccc, message, "", cleanDetail}};
}

std::string codePrefix(Function function)
{
    switch (function) {
    case Function::SendSale:
        return "06";
    case Function::CancelLastSale:
        return "07";
    case Function::QueryDevice:
        return "08";
    case Function::QuerySession:
        return "11";
    }
    return "06";
}

const char *functionName(Function function)
{
    switch (function) {
    case Function::SendSale:
        return "EnviarDadosVenda";
    case Function::CancelLastSale:
        return "CancelarUltimaVenda";
    case Function::QueryDevice:
        return "ConsultarSAT";
    case Function::QuerySession:
        return "ConsultarNumeroSessao";
    }
    return "?";
}

std::string standardMessage(const std::string &code)
{
    static const std::map<std::string, std::string> messages {
            {"06000", "Emitido com sucesso + conteúdo notas"},
            {"06001", "Código de ativação inválido"},
            {"06002", "SAT ainda não ativado"},
            {"06003", "SAT não vinculado ao AC"},
            {"06004", "Vinculação do AC não confere"},
            {"06005", "Tamanho do CF-e-SAT superior a 1.500KB"},
            {"06006", "SAT bloqueado pelo contribuinte"},
            {"06007", "SAT bloqueado pela SEFAZ"},
            {"06008", "SAT bloqueado por falta de comunicação"},
            {"06009", "SAT bloqueado, código de ativação incorreto"},
            {"06010", "Erro de validação do conteúdo"},
            {"06098", "SAT em processamento. Tente novamente."},
            {"06099", "Erro desconhecido na emissão"},
            {"07000", "Cupom cancelado com sucesso + conteúdo CF-e-SAT cancelado"},
            {"07001", "Código de ativação inválido"},
            {"07002", "Cupom inválido"},
            {"07003", "SAT bloqueado pelo contribuinte"},
            {"07004", "SAT bloqueado pela SEFAZ"},
            {"07005", "SAT bloqueado por falta de comunicação"},
            {"07006", "SAT bloqueado, código de ativação incorreto"},
            {"07007", "Erro de validação do conteúdo"},
            {"07098", "SAT em processamento. Tente novamente."},
            {"07099", "Erro desconhecido"},
            {"08000", "SAT em operação"},
            {"08098", "SAT em processamento. Tente novamente."},
            {"08099", "Erro desconhecido"},
            {"11001", "Código de ativação inválido"},
            {"11002", "SAT ainda não ativado"},
            {"11003", "Sessão não existe"},
            {"11098", "SAT em processamento. Tente novamente."},
            {"11099", "Erro desconhecido"},
    };
    const auto found = messages.find(code);
    return found == messages.end() ? "Erro desconhecido" : found->second;
}

} // namespace balcor::satemu
