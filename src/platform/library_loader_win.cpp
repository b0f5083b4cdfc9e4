#include "platform/library_loader.h"

#include <windows.h>

namespace balcor::platform {

namespace {

std::wstring wide(const std::string &utf8)
{
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                           static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                            static_cast<int>(utf8.size()), out.data(), length);
    return out;
}

std::string narrow(const wchar_t *text, int length)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

} // namespace

bool restrictLibrarySearch()
{
    // The application's folder, System32 and AddDllDirectory folders: the current directory and
    // PATH are no longer searched for any library loaded by name, ours or Qt's.
    return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) != 0;
}

LoadedLibrary::LoadedLibrary(const std::string &utf8Path)
{
    const std::wstring path = wide(utf8Path);
    // The vendor's library brings dependencies of its own: they are looked for beside it and in
    // the system's folders, so that a planted copy in the working directory is never loaded.
    HMODULE module
            = LoadLibraryExW(path.c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!module)
        m_error = GetLastError();
    m_handle = module;
}

LoadedLibrary::~LoadedLibrary() = default;

std::string LoadedLibrary::errorText() const
{
    wchar_t *buffer = nullptr;
    const DWORD length
            = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                     | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, m_error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::string text = length > 0 ? narrow(buffer, static_cast<int>(length))
                                  : "error " + std::to_string(m_error);
    if (buffer)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

void (*LoadedLibrary::resolve(const char *name) const)()
{
    if (!m_handle)
        return nullptr;
    return reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

} // namespace balcor::platform
