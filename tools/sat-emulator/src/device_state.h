#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace balcor::satemu {

/// The last sale the device authorised: what a cancellation is checked against.
struct LastSale
{
    std::string key; ///< 44 digits
    std::string stamp; ///< emission, AAAAMMDDHHMMSS
    std::string total; ///< vCFe as written
    std::string customer; ///< CPF or CNPJ of dest, may be empty
    bool cancelled = false;
};

/// What the device remembers between calls and between runs.
struct DeviceState
{
    static constexpr std::size_t RememberedSessions = 100;

    int lastNumber = 0; ///< last nCFe given, sales and cancellations alike
    std::deque<int> sessions; ///< most recent last
    std::optional<LastSale> lastSale;
    std::string lastCancelKey;

    bool sessionUsed(int session) const;
    void rememberSession(int session);
    /// The next nCFe, 000001..999999 and round again, as the device's counter.
    int takeNextNumber();
};

/// A state folder that cannot be read or written.
class StateError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The state folder: a small key=value file, the authorised documents named by their key, and
/// the answers of the remembered sessions ("answers/<session>.txt"). Every file is replaced
/// atomically (written beside, flushed, renamed over), so a crash or a killed test leaves either
/// the old or the new content, never half of it.
class StateStore final
{
public:
    explicit StateStore(std::filesystem::path dir);

    DeviceState load() const;
    /// Saving the state is what commits a call; answers of sessions it no longer lists are
    /// removed afterwards.
    void save(const DeviceState &state) const;

    /// Records the answer given to a session. Written before the state that lists the session,
    /// so a session the state lists always has its answer; one written by a call that never
    /// reached save() is not listed and is never read back.
    void writeAnswer(int session, const std::string &text) const;
    /// The answer recorded for a session the state lists; nullopt when there is none.
    std::optional<std::string> readAnswer(const DeviceState &state, int session) const;
    /// For a call that records no answer: drops one left by a call that died before committing.
    void removeAnswer(int session) const;

    /// Stores an authorised document as "CFe<key>.xml".
    void writeDocument(const std::string &key, const std::string &xml) const;
    std::string readDocument(const std::string &key) const;
    void removeDocument(const std::string &key) const;

private:
    std::filesystem::path documentPath(const std::string &key) const;
    std::filesystem::path answerPath(int session) const;
    void pruneAnswers(const DeviceState &state) const;
    void writeAtomically(const std::filesystem::path &target, const std::string &content) const;

    std::filesystem::path m_dir;
};

} // namespace balcor::satemu
