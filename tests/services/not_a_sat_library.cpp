// A shared library that loads fine but exports none of the SAT functions: what a shop gets when
// some other DLL was saved under the vendor's file name.

extern "C" __attribute__((visibility("default"))) int balcorNotASatLibrary()
{
    return 0;
}
