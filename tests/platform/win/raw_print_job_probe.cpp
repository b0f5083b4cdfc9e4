// Windows program around the real raw_print_job_win.cpp, cross-compiled with mingw-w64 so that
// the tests can run the Windows print path under Wine against the private CUPS queue.
//   raw_print_job_probe.exe QUEUE [FILE...]    each file is one block of the job
// Prints one line: "result: true", "result: false" or "error: <message>", and exits 0, 1 or 2
// (3 when a file cannot be read).

#include "platform/raw_print_job.h"

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string toUtf8(const wchar_t *text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
    if (length > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    return out;
}

} // namespace

int wmain(int argc, wchar_t *argv[])
{
    if (argc < 2) {
        std::fputs("usage: raw_print_job_probe QUEUE [FILE...]\n", stderr);
        return 3;
    }
    std::vector<std::vector<std::uint8_t>> contents;
    for (int i = 2; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", toUtf8(argv[i]).c_str());
            return 3;
        }
        contents.emplace_back(std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>());
    }
    std::vector<balcor::platform::RawBlock> blocks(contents.begin(), contents.end());
    try {
        const bool ok = balcor::platform::printRawJob(toUtf8(argv[1]), blocks);
        std::printf("result: %s\n", ok ? "true" : "false");
        return ok ? 0 : 1;
    } catch (const balcor::platform::RawPrintError &error) {
        std::printf("error: %s\n", error.what());
        std::fprintf(stderr, "detail: %s\n", error.detail().c_str());
        return 2;
    }
}
