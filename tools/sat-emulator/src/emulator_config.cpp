#include "emulator_config.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace balcor::satemu {

namespace fs = std::filesystem;

CivilTime EmulatorConfig::now() const
{
    const CivilTime base = fixedClock ? *fixedClock : CivilTime::localNow();
    if (clockOffsetSeconds == 0)
        return base;
    return CivilTime::fromSeconds(base.toSeconds() + clockOffsetSeconds);
}

namespace {

std::string trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool isDigits(std::string_view text, std::size_t minSize, std::size_t maxSize)
{
    return text.size() >= minSize && text.size() <= maxSize
            && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

fs::path pathFromUtf8(const std::string &text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::int64_t parseInteger(const std::string &key, const std::string &value)
{
    std::string_view digits = value;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative)
        digits.remove_prefix(1);
    if (!isDigits(digits, 1, 12))
        throw ConfigError(key + ": \"" + value + "\" is not a whole number");
    std::int64_t number = 0;
    for (const char c : digits)
        number = number * 10 + (c - '0');
    return negative ? -number : number;
}

FaultMode parseFault(const std::string &value)
{
    FaultMode fault;
    using Kind = FaultMode::Kind;
    const auto colon = value.find(':');
    const std::string name = value.substr(0, colon);
    const std::string argument
            = colon == std::string::npos ? std::string() : value.substr(colon + 1);
    const bool hasArgument = colon != std::string::npos;
    const auto noArgument = [&](Kind kind) {
        if (hasArgument)
            throw ConfigError("fault \"" + name + "\" takes no argument");
        fault.kind = kind;
    };
    if (name == "none")
        noArgument(Kind::None);
    else if (name == "disconnected")
        noArgument(Kind::Disconnected);
    else if (name == "busy")
        noArgument(Kind::Busy);
    else if (name == "thirteen")
        noArgument(Kind::Thirteen);
    else if (name == "nokey")
        noArgument(Kind::NoKey);
    else if (name == "cp1252")
        noArgument(Kind::Cp1252);
    else if (name == "null")
        noArgument(Kind::Null);
    else if (name == "badbase64")
        noArgument(Kind::BadBase64);
    else if (name == "garbage")
        noArgument(Kind::Garbage);
    else if (name == "die")
        noArgument(Kind::Die);
    else if (name == "hang" && !hasArgument) {
        fault.kind = Kind::Hang;
        fault.amount = FaultMode::Forever;
    } else if (name == "hang") {
        fault.kind = Kind::Hang;
        if (!isDigits(argument, 1, 7))
            throw ConfigError("fault hang needs a number: hang or hang:<ms>");
        fault.amount = static_cast<int>(parseInteger("fault", argument));
    } else if (name == "slow" || name == "shortbase64") {
        fault.kind = name == "slow" ? Kind::Slow : Kind::ShortBase64;
        if (!isDigits(argument, 1, 7))
            throw ConfigError("fault " + name + " needs a number: " + name + ":<n>");
        fault.amount = static_cast<int>(parseInteger("fault", argument));
    } else if (name == "error" || name == "error5") {
        // error:<EEEEE>[:<CCCC>[:<message>]]  error5:<EEEEE>[:<message>]
        fault.kind = name == "error" ? Kind::Error : Kind::Error5;
        std::string rest = argument;
        const auto take = [&rest]() {
            const auto sep = rest.find(':');
            std::string part = rest.substr(0, sep);
            rest = sep == std::string::npos ? std::string() : rest.substr(sep + 1);
            return part;
        };
        fault.code = take();
        if (!isDigits(fault.code, 5, 5))
            throw ConfigError("fault " + name + " needs a five-digit code: " + name + ":<EEEEE>");
        if (fault.kind == Kind::Error) {
            fault.cccc = take();
            if (fault.cccc.empty())
                fault.cccc = "0000";
        }
        fault.message = rest;
    } else {
        throw ConfigError("unknown fault mode \"" + value + "\"");
    }
    return fault;
}

} // namespace

EmulatorConfig parseConfig(const std::string &text, const fs::path &baseDir)
{
    EmulatorConfig config;
    config.stateDir = libraryDir() / "sat-emulator-state";

    const auto relative = [&baseDir](const std::string &value) {
        const fs::path path = pathFromUtf8(value);
        return path.is_absolute() ? path : baseDir / path;
    };
    const auto digits = [](std::string &field, std::size_t size) {
        return [&field, size](const std::string &key, const std::string &value) {
            if (!isDigits(value, size, size))
                throw ConfigError(key + " must have " + std::to_string(size) + " digits: \"" + value
                                  + "\"");
            field = value;
        };
    };
    const auto plain = [](std::string &field) {
        return [&field](const std::string &, const std::string &value) {
            field = value;
        };
    };
    using Setter = std::function<void(const std::string &, const std::string &)>;
    const std::map<std::string, Setter, std::less<>> setters {
            {"activation_code", plain(config.activationCode)},
            {"state_dir",
             [&](const std::string &, const std::string &v) {
                 config.stateDir = relative(v);
             }},
            {"xsd",
             [&](const std::string &, const std::string &v) {
                 config.xsdPath = v.empty() ? fs::path() : relative(v);
                 config.schemaCheck = !v.empty();
             }},
            {"issuer_cnpj", digits(config.issuerCnpj, 14)},
            {"issuer_ie", plain(config.issuerIe)},
            {"software_house_cnpj", plain(config.softwareHouseCnpj)},
            {"sign_ac", plain(config.signAc)},
            {"serial", digits(config.serial, 9)},
            {"issuer_name", plain(config.issuerName)},
            {"issuer_trade_name", plain(config.issuerTradeName)},
            {"issuer_street", plain(config.issuerStreet)},
            {"issuer_number", plain(config.issuerNumber)},
            {"issuer_complement", plain(config.issuerComplement)},
            {"issuer_district", plain(config.issuerDistrict)},
            {"issuer_city", plain(config.issuerCity)},
            {"issuer_cep", digits(config.issuerCep, 8)},
            {"issuer_regime", plain(config.issuerRegime)},
            {"cash_register",
             [&](const std::string &key, const std::string &v) {
                 if (!v.empty() && !isDigits(v, 3, 3))
                     throw ConfigError(key + " must have 3 digits: \"" + v + "\"");
                 config.cashRegister = v;
             }},
            {"environment", plain(config.environment)},
            {"software_version", digits(config.softwareVersion, 6)},
            {"clock",
             [&](const std::string &key, const std::string &v) {
                 if (v.empty()) {
                     config.fixedClock.reset();
                     return;
                 }
                 config.fixedClock = CivilTime::parseStamp(v);
                 if (!config.fixedClock)
                     throw ConfigError(key + " must be AAAAMMDDHHMMSS: \"" + v + "\"");
             }},
            {"clock_offset_seconds",
             [&](const std::string &key, const std::string &v) {
                 config.clockOffsetSeconds = parseInteger(key, v);
             }},
            {"fault",
             [&](const std::string &, const std::string &v) {
                 config.fault = parseFault(v);
             }},
    };

    std::istringstream lines(text);
    std::string line;
    int lineNumber = 0;
    while (std::getline(lines, line)) {
        ++lineNumber;
        if (lineNumber == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3); // a BOM left by Windows editors
        const std::string content = trim(line);
        if (content.empty() || content.front() == '#')
            continue;
        const auto equals = content.find('=');
        if (equals == std::string::npos)
            throw ConfigError("line " + std::to_string(lineNumber) + ": expected key=value");
        const std::string key = trim(std::string_view(content).substr(0, equals));
        const std::string value = trim(std::string_view(content).substr(equals + 1));
        const auto setter = setters.find(key);
        // A misspelt key would silently leave a default in place and make a test pass for the
        // wrong reason, so it is an error.
        if (setter == setters.end())
            throw ConfigError("line " + std::to_string(lineNumber) + ": unknown key \"" + key
                              + "\"");
        setter->second(key, value);
    }
    return config;
}

EmulatorConfig loadConfig()
{
    fs::path path;
    bool required = false;
#ifdef _WIN32
    if (const wchar_t *env = _wgetenv(L"BALCOR_SAT_EMULATOR_CONFIG"); env && *env) {
        path = fs::path(env);
        required = true;
    }
#else
    if (const char *env = std::getenv("BALCOR_SAT_EMULATOR_CONFIG"); env && *env) {
        path = fs::path(env);
        required = true;
    }
#endif
    if (!required)
        path = libraryDir() / "sat-emulator.conf";

    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // A named file that is missing is a broken test set-up, not a default device.
        if (required)
            throw ConfigError("cannot read configuration file " + path.string());
        return parseConfig({}, libraryDir());
    }
    std::ostringstream text;
    text << file.rdbuf();
    EmulatorConfig config;
    try {
        config = parseConfig(text.str(), fs::absolute(path).parent_path());
    } catch (const ConfigError &error) {
        throw ConfigError(path.string() + ": " + error.what());
    }
    config.source = path;
    return config;
}

fs::path libraryDir()
{
    // The library may be loaded from anywhere (the application's dlls folder, a build tree), so
    // its own file is the only stable anchor for the defaults.
#ifdef _WIN32
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS
                               | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&libraryDir), &module);
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (size < name.size()) {
            name.resize(size);
            break;
        }
        name.resize(name.size() * 2);
    }
    return fs::path(name).parent_path();
#else
    Dl_info info {};
    if (dladdr(reinterpret_cast<void *>(&libraryDir), &info) == 0 || !info.dli_fname)
        return fs::current_path();
    return fs::absolute(fs::path(info.dli_fname)).parent_path();
#endif
}

} // namespace balcor::satemu
