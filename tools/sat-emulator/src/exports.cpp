// The vendor library's entry points. Everything behind them is plain C++; nothing may throw
// across this boundary, and every answer stays valid until the same thread calls again.

#include "answer.h"
#include "codec.h"
#include "emulator_config.h"
#include "sat_device.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#define SATID_EXPORT __declspec(dllexport)
#else
#include <csignal>
#include <unistd.h>
#define SATID_EXPORT __attribute__((visibility("default")))
#endif

using namespace balcor::satemu;

namespace {

using Kind = FaultMode::Kind;

char *keep(const std::string &text)
{
    thread_local std::string buffer;
    buffer = text;
    return buffer.data();
}

std::string_view view(const char *text)
{
    return text ? std::string_view(text) : std::string_view();
}

// An answer the device gives without looking at the call: nothing is recorded for it.
std::optional<Answer> faultBeforeDevice(const FaultMode &fault, Function function, int session)
{
    const std::string busy = codePrefix(function) + "098";
    const bool documentFunction
            = function == Function::SendSale || function == Function::CancelLastSale;
    switch (fault.kind) {
    case Kind::Disconnected:
        return Answer::error(session, busy, "SAT Desconectado", standardMessage(busy));
    case Kind::Busy:
        return Answer::error(session, busy, "0000", standardMessage(busy));
    case Kind::Error:
        if (documentFunction)
            return Answer::error(session, fault.code, fault.cccc,
                                 fault.message.empty() ? standardMessage(fault.code)
                                                       : fault.message);
        break;
    case Kind::Error5:
        if (documentFunction)
            return Answer {{std::to_string(session), fault.code,
                            fault.message.empty() ? standardMessage(fault.code) : fault.message, "",
                            ""}};
        break;
    default:
        break;
    }
    return std::nullopt;
}

// Printable text with no field separator, the same for the same session: what a device whose
// answer went wrong in the wire hands back.
std::string garbage(std::string_view session)
{
    constexpr std::size_t Size = 300;
    std::string text;
    text.reserve(Size);
    std::uint32_t seed = 2166136261U;
    for (const char c : session)
        seed = (seed ^ static_cast<unsigned char>(c)) * 16777619U;
    while (text.size() < Size) {
        seed = seed * 1664525U + 1013904223U;
        const char c = static_cast<char>(' ' + (seed >> 24) % 95);
        if (c != '|')
            text += c;
    }
    return text;
}

// Bends an answer the device really gave: the call took effect, the transport spoilt it.
void faultAfterDevice(const FaultMode &fault, Function function, Answer &answer)
{
    if (fault.kind == Kind::Garbage) {
        // The recovery query of such a session is unreadable too while the mode is on.
        if (answer.isAuthorised())
            answer = Answer {{garbage(answer.fields[0])}};
        return;
    }
    // Any other glitch hit one transfer; asking the device again for the session gets the
    // answer it recorded.
    if (function == Function::QuerySession)
        return;
    const bool hasDocument = answer.isSuccess() && answer.fields.size() > Answer::DocumentField;
    switch (fault.kind) {
    case Kind::Thirteen:
        if (function != Function::QueryDevice) {
            while (answer.fields.size() < 13)
                answer.fields.emplace_back();
        }
        break;
    case Kind::NoKey:
        // numeroSessao .. timeStamp: the document is there, its access key field is not.
        if (function == Function::SendSale && hasDocument)
            answer.fields.resize(Answer::DocumentField + 2);
        break;
    case Kind::Cp1252:
        for (std::string &field : answer.fields)
            field = utf8ToWindows1252(field);
        break;
    case Kind::BadBase64:
        if (hasDocument) {
            // Characters outside the alphabet spread through the text, length unchanged.
            std::string &document = answer.fields[Answer::DocumentField];
            for (std::size_t i = 0; i < document.size(); i += 64)
                document[i] = '*';
        }
        break;
    case Kind::ShortBase64:
        if (hasDocument)
            answer.fields[Answer::DocumentField].resize(static_cast<std::size_t>(fault.amount),
                                                        'A');
        break;
    default:
        break;
    }
}

// A power cut between the device's work and its answer: no destructor, no flush, no exit code.
[[noreturn]] void killThisProcess()
{
#ifdef _WIN32
    // 0xf291 is the code QProcess::kill() ends a process with: a parent's QProcess reads it as a
    // crash, as it reads SIGKILL elsewhere (any other code is a normal exit to it).
    TerminateProcess(GetCurrentProcess(), 0xf291);
#else
    kill(getpid(), SIGKILL);
#endif
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Keeps the device (and its lock) busy, as a device that stopped answering does.
void hang(int milliseconds)
{
    if (milliseconds != FaultMode::Forever) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

template<typename Body>
char *serve(Function function, int session, Body &&body)
{
    // One device, one command at a time, whatever thread the application calls from.
    static std::mutex device;
    const std::lock_guard lock(device);

    const auto failure = [&](const std::string &reason) {
        std::cerr << "sat-emulator: " << functionName(function) << " session " << session << ": "
                  << reason << std::endl;
        const std::string code = codePrefix(function) + "099";
        return keep(
                Answer::error(session, code, "0000", standardMessage(code), "emulador: " + reason)
                        .text());
    };

    try {
        const EmulatorConfig config = loadConfig();
        if (config.fault.kind == Kind::Null)
            return nullptr;
        if (const auto answer = faultBeforeDevice(config.fault, function, session))
            return keep(answer->text());
        if (config.fault.kind == Kind::Slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(config.fault.amount));

        SatDevice satDevice(config);
        Answer answer = body(satDevice);
        // The call has taken effect and its answer is recorded: what follows is lost in transit.
        if (config.fault.kind == Kind::Die)
            killThisProcess();
        if (config.fault.kind == Kind::Hang)
            hang(config.fault.amount);
        faultAfterDevice(config.fault, function, answer);
        return keep(answer.text());
    } catch (const std::exception &error) {
        return failure(error.what());
    } catch (...) {
        return failure("unexpected failure");
    }
}

} // namespace

extern "C" {

SATID_EXPORT char *EnviarDadosVenda(int numeroSessao, char *codigoDeAtivacao, char *dadosVenda)
{
    return serve(Function::SendSale, numeroSessao, [&](SatDevice &device) {
        return device.sendSale(numeroSessao, view(codigoDeAtivacao), view(dadosVenda));
    });
}

SATID_EXPORT char *CancelarUltimaVenda(int numeroSessao, char *codigoDeAtivacao, char *chave,
                                       char *dadosCancelamento)
{
    return serve(Function::CancelLastSale, numeroSessao, [&](SatDevice &device) {
        return device.cancelLastSale(numeroSessao, view(codigoDeAtivacao), view(chave),
                                     view(dadosCancelamento));
    });
}

SATID_EXPORT char *ConsultarSAT(int numeroSessao)
{
    return serve(Function::QueryDevice, numeroSessao,
                 [&](SatDevice &device) { return device.query(numeroSessao); });
}

SATID_EXPORT char *ConsultarNumeroSessao(int numeroSessao, char *codigoDeAtivacao,
                                         int cNumeroDeSessao)
{
    return serve(Function::QuerySession, numeroSessao, [&](SatDevice &device) {
        return device.querySession(numeroSessao, view(codigoDeAtivacao), cNumeroDeSessao);
    });
}

} // extern "C"
