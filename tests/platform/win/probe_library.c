/* The libraries of library_loader_probe.exe, one source built three ways:
 *   -DPROBE_DEPENDENCY='"beside"'  probe_dep.dll, which says where it was found;
 *   -DPROBE_VENDOR                 probe_vendor.dll, a vendor library that imports probe_dep.dll;
 *   -DPROBE_PLANTED                planted.dll, which only the working directory holds. */

#if defined(PROBE_DEPENDENCY)
__declspec(dllexport) const char *dep_origin(void)
{
    return PROBE_DEPENDENCY;
}
#elif defined(PROBE_VENDOR)
__declspec(dllimport) const char *dep_origin(void);
__declspec(dllexport) const char *vendor_origin(void)
{
    return dep_origin();
}
#elif defined(PROBE_PLANTED)
__declspec(dllexport) int planted(void)
{
    return 1;
}
#endif
