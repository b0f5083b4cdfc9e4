#include "device_state.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace balcor::satemu {

namespace fs = std::filesystem;

bool DeviceState::sessionUsed(int session) const
{
    return std::find(sessions.begin(), sessions.end(), session) != sessions.end();
}

void DeviceState::rememberSession(int session)
{
    sessions.push_back(session);
    while (sessions.size() > RememberedSessions)
        sessions.pop_front();
}

int DeviceState::takeNextNumber()
{
    lastNumber = lastNumber >= 999999 ? 1 : lastNumber + 1;
    return lastNumber;
}

StateStore::StateStore(fs::path dir)
    : m_dir(std::move(dir))
{ }

namespace {

constexpr const char *StateFileName = "state";
constexpr const char *AnswersFolderName = "answers";

int toInt(const std::string &key, const std::string &value)
{
    try {
        std::size_t used = 0;
        const int number = std::stoi(value, &used);
        if (used == value.size())
            return number;
    } catch (const std::exception &) { }
    throw StateError("state file: bad number for " + key + ": \"" + value + "\"");
}

} // namespace

DeviceState StateStore::load() const
{
    DeviceState state;
    std::ifstream file(m_dir / StateFileName, std::ios::binary);
    if (!file)
        return state; // a new device

    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty())
            continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            throw StateError("state file " + (m_dir / StateFileName).string() + " is damaged: \""
                             + line + "\"");
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    // Written last on purpose: a file without it was cut short by something other than us.
    if (values["end"] != "1")
        throw StateError("state file " + (m_dir / StateFileName).string() + " is incomplete");

    state.lastNumber = toInt("last_number", values["last_number"]);
    std::istringstream sessions(values["sessions"]);
    for (std::string item; std::getline(sessions, item, ',');) {
        if (!item.empty())
            state.sessions.push_back(toInt("sessions", item));
    }
    if (!values["last_sale_key"].empty()) {
        LastSale sale;
        sale.key = values["last_sale_key"];
        sale.stamp = values["last_sale_stamp"];
        sale.total = values["last_sale_total"];
        sale.customer = values["last_sale_customer"];
        sale.cancelled = values["last_sale_cancelled"] == "1";
        state.lastSale = sale;
    }
    state.lastCancelKey = values["last_cancel_key"];
    return state;
}

void StateStore::save(const DeviceState &state) const
{
    std::ostringstream out;
    out << "last_number=" << state.lastNumber << '\n';
    out << "sessions=";
    for (std::size_t i = 0; i < state.sessions.size(); ++i)
        out << (i ? "," : "") << state.sessions[i];
    out << '\n';
    if (state.lastSale) {
        out << "last_sale_key=" << state.lastSale->key << '\n';
        out << "last_sale_stamp=" << state.lastSale->stamp << '\n';
        out << "last_sale_total=" << state.lastSale->total << '\n';
        out << "last_sale_customer=" << state.lastSale->customer << '\n';
        out << "last_sale_cancelled=" << (state.lastSale->cancelled ? 1 : 0) << '\n';
    }
    out << "last_cancel_key=" << state.lastCancelKey << '\n';
    out << "end=1\n";
    writeAtomically(m_dir / StateFileName, out.str());
    pruneAnswers(state);
}

void StateStore::writeAnswer(int session, const std::string &text) const
{
    writeAtomically(answerPath(session), text);
}

std::optional<std::string> StateStore::readAnswer(const DeviceState &state, int session) const
{
    if (!state.sessionUsed(session))
        return std::nullopt;
    std::ifstream file(answerPath(session), std::ios::binary);
    if (!file)
        return std::nullopt; // a session of a call that records no answer (ConsultarSAT)
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void StateStore::removeAnswer(int session) const
{
    std::error_code ignored;
    fs::remove(answerPath(session), ignored);
}

void StateStore::pruneAnswers(const DeviceState &state) const
{
    // Also sweeps answers written by a call that died before its state was saved, and the
    // temporary files of a write that was cut short. The call is committed by now, so a file
    // that cannot be removed is left for the next call rather than failing this one.
    std::error_code error;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(m_dir / AnswersFolderName, error), end; !error && it != end;
         it.increment(error))
        files.push_back(it->path());
    for (const fs::path &path : files) {
        const fs::path name = path.filename();
        const std::string stem = name.stem().string();
        bool keep = false;
        if (name.extension() == ".txt" && !stem.empty()) {
            try {
                std::size_t used = 0;
                const int session = std::stoi(stem, &used);
                keep = used == stem.size() && answerPath(session).filename() == name
                        && state.sessionUsed(session);
            } catch (const std::exception &) { }
        }
        if (!keep)
            fs::remove(path, error);
    }
}

void StateStore::writeDocument(const std::string &key, const std::string &xml) const
{
    writeAtomically(documentPath(key), xml);
}

std::string StateStore::readDocument(const std::string &key) const
{
    std::ifstream file(documentPath(key), std::ios::binary);
    if (!file)
        throw StateError("authorised document " + documentPath(key).string() + " is missing");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void StateStore::removeDocument(const std::string &key) const
{
    std::error_code ignored;
    fs::remove(documentPath(key), ignored);
}

fs::path StateStore::documentPath(const std::string &key) const
{
    return m_dir / ("CFe" + key + ".xml");
}

fs::path StateStore::answerPath(int session) const
{
    return m_dir / AnswersFolderName / (std::to_string(session) + ".txt");
}

void StateStore::writeAtomically(const fs::path &target, const std::string &content) const
{
    const fs::path folder = target.parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        throw StateError("cannot create state folder " + folder.string() + ": " + error.message());

#ifdef _WIN32
    const int pid = _getpid();
#else
    const int pid = static_cast<int>(getpid());
#endif
    fs::path temp = target;
    temp += ".tmp" + std::to_string(pid);

#ifdef _WIN32
    std::FILE *file = _wfopen(temp.c_str(), L"wb");
#else
    std::FILE *file = std::fopen(temp.c_str(), "wb");
#endif
    if (!file)
        throw StateError("cannot write " + temp.string());
    bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size()
            && std::fflush(file) == 0;
#ifdef _WIN32
    ok = ok && _commit(_fileno(file)) == 0;
#else
    ok = ok && fsync(fileno(file)) == 0;
#endif
    ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        fs::remove(temp, error);
        throw StateError("cannot write " + temp.string());
    }
    fs::rename(temp, target, error);
    if (error) {
        fs::remove(temp, error);
        throw StateError("cannot replace " + target.string() + ": " + error.message());
    }
#ifndef _WIN32
    // The rename itself is only durable once the folder entry is on disk.
    if (const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
        fsync(dir);
        close(dir);
    }
#endif
}

} // namespace balcor::satemu
