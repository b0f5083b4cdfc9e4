// Windows program around the real library_loader_win.cpp, cross-compiled with mingw-w64 so that
// the tests can run the SAT library's loading under Wine.
//   library_loader_probe.exe VENDOR_DLL
// Run in a working directory that holds a planted probe_dep.dll and planted.dll, it restricts
// the search as the program does at start, loads the vendor library by its path and prints:
//   restricted: true|false
//   dependency: <where the vendor library's probe_dep.dll came from>
//   missing export: null|found
//   planted by name: refused|loaded
// Exits 0 when it could print all four, 2 when the vendor library did not load.

#include "platform/library_loader.h"

#include <windows.h>

#include <cstdio>
#include <string>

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
        std::fputs("usage: library_loader_probe VENDOR_DLL\n", stderr);
        return 3;
    }
    using balcor::platform::LoadedLibrary;
    std::printf("restricted: %s\n", balcor::platform::restrictLibrarySearch() ? "true" : "false");
    const LoadedLibrary vendor(toUtf8(argv[1]));
    if (!vendor.loaded()) {
        std::printf("error: %lu %s\n", static_cast<unsigned long>(vendor.error()),
                    vendor.errorText().c_str());
        return 2;
    }
    using Origin = const char *(*)();
    const auto origin = reinterpret_cast<Origin>(vendor.resolve("vendor_origin"));
    std::printf("dependency: %s\n", origin ? origin() : "(no vendor_origin)");
    std::printf("missing export: %s\n", vendor.resolve("EnviarDadosVenda") ? "found" : "null");
    // A library asked for by name, as Qt and the C runtime do: the working directory is no
    // longer a place it can come from.
    std::printf("planted by name: %s\n", LoadLibraryW(L"planted.dll") ? "loaded" : "refused");
    std::fflush(stdout);
    return 0;
}
