#pragma once

// Plain C++ on purpose: the Windows implementation is cross-compiled with mingw-w64 into a small
// program that runs under Wine in the tests, so nothing here may pull in Qt.

#include <cstdint>
#include <string>

namespace balcor::platform {

/// Takes the working directory and PATH out of the process's library search: from here on a
/// library is found in the program's folder, System32 and folders added on purpose only. Call
/// first thing at start, before anything loads a library by name. False when the system refused
/// (the previous search order then stays).
bool restrictLibrarySearch();

/// A vendor library opened from an absolute path, its own dependencies searched in its folder and
/// the system's folders only, never the working directory or PATH.
class LoadedLibrary final
{
public:
    /// Loads `utf8Path`; check loaded(), and error() for the system's code when it failed.
    explicit LoadedLibrary(const std::string &utf8Path);
    ~LoadedLibrary(); // leaves the library loaded: vendors' libraries keep threads of their own

    LoadedLibrary(const LoadedLibrary &) = delete;
    LoadedLibrary &operator=(const LoadedLibrary &) = delete;

    bool loaded() const { return m_handle != nullptr; }
    /// The system's error code of a failed load (GetLastError()).
    std::uint32_t error() const { return m_error; }
    /// The system's wording of error(), in UTF-8.
    std::string errorText() const;
    /// The exported function of that name; nullptr when the library lacks it.
    void (*resolve(const char *name) const)();

private:
    void *m_handle = nullptr;
    std::uint32_t m_error = 0;
};

} // namespace balcor::platform
