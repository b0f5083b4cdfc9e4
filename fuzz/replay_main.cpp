// The fuzz targets without libFuzzer: runs LLVMFuzzerTestOneInput over every file of the given
// corpus folders (or single files), then over a fixed number of pseudo-random mutations of them.
// The mutations come from a fixed seed, so a failing run fails again the same way on any
// machine; this is what lets the ordinary g++ build smoke-test every target in CI.
//
//   fuzz_records [--mutations N] [--seed N] [--dict FILE] [--max-len N] CORPUS_DIR|FILE...
//
// A crash (a trap, an escaped exception, a sanitizer report) names the input on stderr and, for
// a mutation, saves its bytes as replay-crash-<target> in the current folder, to be replayed
// with this program or with the real fuzzer.

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// What the signal handler reports: prepared before each input, as the handler may not allocate.
char g_currentName[512] = "(no input yet)";
const Bytes *g_currentBytes = nullptr;
bool g_currentIsMutation = false;
std::string g_crashPath;

void writeRaw(int fd, const void *data, std::size_t size)
{
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
#ifdef _WIN32
        const int n = _write(fd, p, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 20)));
#else
        const ssize_t n = ::write(fd, p, size);
#endif
        if (n <= 0)
            return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void writeText(const char *text)
{
    writeRaw(2, text, std::strlen(text));
}

extern "C" void onFatalSignal(int sig)
{
    writeText("\nfuzz replay: crashed on ");
    writeText(g_currentName);
    writeText("\n");
    if (g_currentIsMutation && g_currentBytes && !g_crashPath.empty()) {
#ifdef _WIN32
        const int fd
                = _open(g_crashPath.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
#else
        const int fd = ::open(g_crashPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
#endif
        if (fd >= 0) {
            writeRaw(fd, g_currentBytes->data(), g_currentBytes->size());
#ifdef _WIN32
            _close(fd);
#else
            ::close(fd);
#endif
            writeText("fuzz replay: the input is saved as ");
            writeText(g_crashPath.c_str());
            writeText("\n");
        }
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void installCrashHandler()
{
#ifdef _WIN32
    for (const int sig : {SIGABRT, SIGSEGV, SIGILL, SIGFPE})
        std::signal(sig, onFatalSignal);
#else
    // A stack overflow is a likely finding; the handler needs a stack of its own to report it.
    static std::vector<char> altStack(std::size_t(1) << 16);
    stack_t stack {};
    stack.ss_sp = altStack.data();
    stack.ss_size = altStack.size();
    sigaltstack(&stack, nullptr);
    struct sigaction action
    {
    };
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        sigaction(sig, &action, nullptr);
#endif
}

/// splitmix64: small, fast and the same everywhere, which std::mt19937's distributions are not.
class Random
{
public:
    explicit Random(std::uint64_t seed)
        : m_state(seed)
    { }

    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// A number in [0, bound); bound > 0.
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

private:
    std::uint64_t m_state;
};

struct Input
{
    std::string name;
    Bytes bytes;
};

bool readFile(const fs::path &path, Bytes &out)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/// libFuzzer's dictionary format: one `[name=]"value"` per line, with \\, \" and \xAB escapes;
/// `#` starts a comment line.
std::vector<Bytes> readDictionary(const fs::path &path)
{
    std::vector<Bytes> entries;
    std::ifstream file(path, std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t open = line.find('"');
        const std::size_t close = line.rfind('"');
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open)
            continue;
        Bytes entry;
        for (std::size_t i = open + 1; i < close; ++i) {
            if (line[i] != '\\' || i + 1 >= close) {
                entry.push_back(static_cast<std::uint8_t>(line[i]));
            } else if (line[i + 1] == 'x' && i + 3 < close && hexValue(line[i + 2]) >= 0
                       && hexValue(line[i + 3]) >= 0) {
                entry.push_back(static_cast<std::uint8_t>(hexValue(line[i + 2]) * 16
                                                          + hexValue(line[i + 3])));
                i += 3;
            } else {
                entry.push_back(static_cast<std::uint8_t>(line[++i]));
            }
        }
        if (!entry.empty())
            entries.push_back(std::move(entry));
    }
    return entries;
}

// Bytes that mean something to the parsers under test: structure of JSON, XML and SAT answers,
// UTF-8 lead and continuation bytes, and the edges of a byte.
constexpr std::uint8_t kInteresting[]
        = {0x00, 0x01, 0x7F, 0x80, 0xBF, 0xC3, 0xE2, 0xF0, 0xFF, '"', '\\', '{', '}', '[', ']', ',',
           ':',  '|',  '<',  '>',  '/',  '=',  '&',  ';',  '-',  '.', '0',  '9', 'e', ' ', '\n'};

void mutateOnce(Bytes &data, const std::vector<Input> &inputs, const std::vector<Bytes> &dict,
                Random &random, std::size_t maxLen)
{
    const std::size_t size = data.size();
    switch (random.below(9)) {
    case 0: // flip one bit
        if (size > 0)
            data[random.below(size)] ^= static_cast<std::uint8_t>(1u << random.below(8));
        break;
    case 1: // an interesting byte in place of another
        if (size > 0)
            data[random.below(size)] = kInteresting[random.below(std::size(kInteresting))];
        break;
    case 2: // an interesting byte inserted
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(random.below(size + 1)),
                    kInteresting[random.below(std::size(kInteresting))]);
        break;
    case 3: { // a range removed
        if (size == 0)
            break;
        const std::size_t at = random.below(size);
        const std::size_t count = 1 + random.below(std::min<std::size_t>(size - at, 64));
        data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
    }
    case 4: { // a range repeated
        if (size == 0)
            break;
        const std::size_t at = random.below(size);
        const std::size_t count = 1 + random.below(std::min<std::size_t>(size - at, 64));
        const Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(at + count));
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(random.below(size + 1)),
                    part.begin(), part.end());
        break;
    }
    case 5: { // a piece of another input spliced in
        const Bytes &other = inputs[random.below(inputs.size())].bytes;
        if (other.empty())
            break;
        const std::size_t from = random.below(other.size());
        const std::size_t count = 1 + random.below(std::min<std::size_t>(other.size() - from, 256));
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(random.below(size + 1)),
                    other.begin() + static_cast<std::ptrdiff_t>(from),
                    other.begin() + static_cast<std::ptrdiff_t>(from + count));
        break;
    }
    case 6: // cut short
        if (size > 0)
            data.resize(random.below(size));
        break;
    case 7: { // a dictionary word inserted, or else a run of one byte
        if (!dict.empty()) {
            const Bytes &word = dict[random.below(dict.size())];
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(random.below(size + 1)),
                        word.begin(), word.end());
        } else {
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(random.below(size + 1)),
                        1 + random.below(32), kInteresting[random.below(std::size(kInteresting))]);
        }
        break;
    }
    default: // a byte changed to anything
        if (size > 0)
            data[random.below(size)] = static_cast<std::uint8_t>(random.next());
        break;
    }
    if (data.size() > maxLen)
        data.resize(maxLen);
}

void run(const std::string &name, const Bytes &bytes, bool mutation)
{
    std::snprintf(g_currentName, sizeof g_currentName, "%s", name.c_str());
    g_currentBytes = &bytes;
    g_currentIsMutation = mutation;
    // An empty vector may have no storage; the target still gets a valid pointer.
    static const std::uint8_t empty = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &empty : bytes.data(), bytes.size());
}

[[noreturn]] void usage(const char *program, const std::string &problem)
{
    std::fprintf(stderr,
                 "%s: %s\nusage: %s [--mutations N] [--seed N] [--dict FILE] [--max-len N] "
                 "CORPUS_DIR|FILE...\n",
                 program, problem.c_str(), program);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    const char *program = argc > 0 ? argv[0] : "fuzz_replay";
    std::size_t mutations = 300;
    std::uint64_t seed = 1;
    std::size_t maxLen = 64 * 1024;
    std::vector<Bytes> dict;
    std::vector<fs::path> sources;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto number = [&](const char *option) {
            if (i + 1 >= argc)
                usage(program, std::string("missing value of ") + option);
            char *end = nullptr;
            const unsigned long long value = std::strtoull(argv[++i], &end, 10);
            if (!end || *end != '\0')
                usage(program, std::string("not a number after ") + option);
            return value;
        };
        if (arg == "--mutations") {
            mutations = static_cast<std::size_t>(number("--mutations"));
        } else if (arg == "--seed") {
            seed = number("--seed");
        } else if (arg == "--max-len") {
            maxLen = std::max<std::size_t>(1, static_cast<std::size_t>(number("--max-len")));
        } else if (arg == "--dict") {
            if (i + 1 >= argc)
                usage(program, "missing value of --dict");
            const fs::path path = argv[++i];
            dict = readDictionary(path);
            if (dict.empty())
                usage(program, "no entries in the dictionary " + path.string());
        } else if (arg.substr(0, 2) == "--") {
            usage(program, "unknown option " + std::string(arg));
        } else {
            sources.emplace_back(argv[i]);
        }
    }
    if (sources.empty())
        usage(program, "no corpus given");

    std::vector<Input> inputs;
    for (const fs::path &source : sources) {
        std::error_code error;
        std::vector<fs::path> files;
        if (fs::is_directory(source, error)) {
            for (fs::recursive_directory_iterator it(source, error), end; !error && it != end;
                 it.increment(error)) {
                if (it->is_regular_file(error))
                    files.push_back(it->path());
            }
        } else if (fs::is_regular_file(source, error)) {
            files.push_back(source);
        }
        // A corpus that went missing would otherwise turn the smoke run into a silent pass.
        if (error || files.empty())
            usage(program, "no input files in " + source.string());
        // Directory order differs between file systems; the mutations must not.
        std::sort(files.begin(), files.end());
        for (const fs::path &file : files) {
            Input input {file.string(), {}};
            if (!readFile(file, input.bytes))
                usage(program, "cannot read " + file.string());
            inputs.push_back(std::move(input));
        }
    }

    g_crashPath = "replay-crash-" + fs::path(program).stem().string();
    installCrashHandler();

    for (const Input &input : inputs)
        run(input.name, input.bytes, false);

    Random random(seed);
    Bytes data;
    for (std::size_t m = 0; m < mutations; ++m) {
        const Input &base = inputs[random.below(inputs.size())];
        data = base.bytes;
        const std::size_t steps = 1 + random.below(4);
        for (std::size_t s = 0; s < steps; ++s)
            mutateOnce(data, inputs, dict, random, maxLen);
        run("mutation " + std::to_string(m) + " of " + base.name + " (seed " + std::to_string(seed)
                    + ")",
            data, true);
    }

    std::printf("%s: %zu corpus inputs and %zu mutations ran clean\n", program, inputs.size(),
                mutations);
    return 0;
}
