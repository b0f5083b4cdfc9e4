#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace balcor::test {

/// Whether this Windows program runs under Wine (its ntdll exports wine_get_version): for the
/// tests that need what Wine lacks, which say so and skip there, and only there.
inline bool runningUnderWine()
{
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

} // namespace balcor::test
