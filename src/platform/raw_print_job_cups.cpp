// Raw print job over libcups (Linux and macOS): one job of format application/vnd.cups-raw, so
// that the bytes reach the printer's backend untouched by any filter.
//
// libcups is loaded at the first print, not at start-up: it brings some twenty libraries along
// (Kerberos, GnuTLS, Avahi...) that the program has no use for until then.

#include "platform/raw_print_job.h"

#include <cups/cups.h>
#include <dlfcn.h>

#include <mutex>
#include <string>
#include <type_traits>

namespace balcor::platform {

namespace {

/// The libcups calls this file makes, resolved from the library loaded at the first use.
#define BALCOR_CUPS_CALLS(X)                                                                       \
    X(cupsCancelJob2)                                                                              \
    X(cupsCreateJob)                                                                               \
    X(cupsEncryption)                                                                              \
    X(cupsFinishDocument)                                                                          \
    X(cupsFreeDests)                                                                               \
    X(cupsGetNamedDest)                                                                            \
    X(cupsLastError)                                                                               \
    X(cupsLastErrorString)                                                                         \
    X(cupsServer)                                                                                  \
    X(cupsStartDocument)                                                                           \
    X(cupsWriteRequestData)                                                                        \
    X(httpClose)                                                                                   \
    X(httpConnect2)                                                                                \
    X(ippPort)

struct Cups
{
#define BALCOR_CUPS_SLOT(name) decltype(&::name) name = nullptr;
    BALCOR_CUPS_CALLS(BALCOR_CUPS_SLOT)
#undef BALCOR_CUPS_SLOT
    std::string error; // why the library could not be used; empty when it can
};

const Cups &cups()
{
    static Cups loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        void *library = nullptr;
        for (const char *name : {"libcups.so.2", "libcups.2.dylib"}) {
            library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (library)
                break;
        }
        if (!library) {
            const char *reason = dlerror();
            loaded.error = std::string("libcups could not be loaded: ") + (reason ? reason : "");
            return;
        }
        // Kept loaded for the rest of the run, like a linked library.
        const auto resolve = [&](auto &slot, const char *symbol) {
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
                    dlsym(library, symbol));
            if (!slot && loaded.error.empty())
                loaded.error = std::string("libcups has no ") + symbol;
        };
#define BALCOR_CUPS_RESOLVE(name) resolve(loaded.name, #name);
        BALCOR_CUPS_CALLS(BALCOR_CUPS_RESOLVE)
#undef BALCOR_CUPS_RESOLVE
    });
    if (!loaded.error.empty())
        throw RawPrintError("OpenPrint error, status: 0, error: 0", loaded.error);
    return loaded;
}

[[noreturn]] void fail(const Cups &c, const char *step, long long status)
{
    // The IPP status stands where Windows puts GetLastError, so that the user's notice has the
    // same shape on both systems.
    throw RawPrintError(std::string(step) + " error, status: " + std::to_string(status)
                                + ", error: " + std::to_string(static_cast<int>(c.cupsLastError())),
                        c.cupsLastErrorString() ? c.cupsLastErrorString() : "");
}

/// Tries a connection of its own to the scheduler; when none can be made, cupsLastError says
/// so (0x0502 IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) instead of what the last request said.
void checkSchedulerReachable(const Cups &c)
{
    if (http_t *http = c.httpConnect2(c.cupsServer(), c.ippPort(), nullptr, AF_UNSPEC,
                                      c.cupsEncryption(), 1, 5000, nullptr))
        c.httpClose(http);
}

} // namespace

bool printRawJob(const std::string &printerName, std::span<const RawBlock> blocks)
{
    if (blocks.empty())
        return false;
    const Cups &c = cups();

    // cupsCreateJob on a queue that does not exist reports an unrelated local error (0x0500 "No
    // such file or directory"); asking for the destination first gives the real answer, 0x0406
    // IPP_STATUS_ERROR_NOT_FOUND.
    cups_dest_t *dest = c.cupsGetNamedDest(CUPS_HTTP_DEFAULT, printerName.c_str(), nullptr);
    if (!dest) {
        // cupsGetNamedDest also says "not found" when no scheduler answers; support needs to
        // tell a stopped CUPS (0x0502, 1282) from a missing queue.
        checkSchedulerReachable(c);
        fail(c, "OpenPrint", 0);
    }
    c.cupsFreeDests(1, dest);

    const char *name = printerName.c_str();
    const int jobId = c.cupsCreateJob(CUPS_HTTP_DEFAULT, name, name, 0, nullptr);
    if (jobId == 0)
        fail(c, "StartDocPrinter", 0);

    // From here on the job exists on the server: a refusal cancels it, so that a job without its
    // document never waits in the queue (CUPS would hold it until the job-hold timeout).
    const auto refuse = [&] {
        c.cupsCancelJob2(CUPS_HTTP_DEFAULT, name, jobId, 0);
        return false;
    };

    if (c.cupsStartDocument(CUPS_HTTP_DEFAULT, name, jobId, name, CUPS_FORMAT_RAW, 1)
        != HTTP_STATUS_CONTINUE)
        return refuse();
    for (const RawBlock &block : blocks) {
        if (c.cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char *>(block.data()),
                                   block.size())
            != HTTP_STATUS_CONTINUE) {
            c.cupsFinishDocument(CUPS_HTTP_DEFAULT, name);
            return refuse();
        }
    }
    // Unlike EndDocPrinter on Windows, this answer matters: it is the server's reply to the
    // document, so a refusal here means the job was not taken.
    if (c.cupsFinishDocument(CUPS_HTTP_DEFAULT, name) != IPP_STATUS_OK)
        return refuse();
    return true;
}

} // namespace balcor::platform
