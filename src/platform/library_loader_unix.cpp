#include "platform/library_loader.h"

#include <dlfcn.h>

namespace balcor::platform {

namespace {

thread_local std::string g_lastError;

} // namespace

bool restrictLibrarySearch()
{
    // dlopen() never searches the working directory: a library named by path is loaded from that
    // path, and its dependencies from its RUNPATH and the system's folders.
    return true;
}

LoadedLibrary::LoadedLibrary(const std::string &utf8Path)
{
    // RTLD_NOW: a library that lacks a symbol it needs fails here, not in the middle of a sale.
    m_handle = dlopen(utf8Path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char *reason = dlerror();
        g_lastError = reason ? reason : "dlopen failed";
        m_error = 1;
    }
}

LoadedLibrary::~LoadedLibrary() = default;

std::string LoadedLibrary::errorText() const
{
    return m_error ? g_lastError : std::string();
}

void (*LoadedLibrary::resolve(const char *name) const)()
{
    if (!m_handle)
        return nullptr;
    // POSIX guarantees that a function's address survives the trip through void *.
    return reinterpret_cast<void (*)()>(dlsym(m_handle, name));
}

} // namespace balcor::platform
