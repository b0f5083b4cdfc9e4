// Raw print job over libcups (Linux and macOS): one job of format application/vnd.cups-raw, so
// that the bytes reach the printer's backend untouched by any filter.

#include "platform/raw_print_job.h"

#include <cups/cups.h>

#include <string>

namespace balcor::platform {

namespace {

[[noreturn]] void fail(const char *step, long long status)
{
    // The IPP status stands where Windows puts GetLastError, so that the user's notice has the
    // same shape on both systems.
    throw RawPrintError(std::string(step) + " error, status: " + std::to_string(status)
                                + ", error: " + std::to_string(static_cast<int>(cupsLastError())),
                        cupsLastErrorString() ? cupsLastErrorString() : "");
}

/// Tries a connection of its own to the scheduler; when none can be made, cupsLastError says
/// so (0x0502 IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) instead of what the last request said.
void checkSchedulerReachable()
{
    if (http_t *http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(),
                                    1, 5000, nullptr))
        httpClose(http);
}

} // namespace

bool printRawJob(const std::string &printerName, std::span<const RawBlock> blocks)
{
    if (blocks.empty())
        return false;

    // cupsCreateJob on a queue that does not exist reports an unrelated local error (0x0500 "No
    // such file or directory"); asking for the destination first gives the real answer, 0x0406
    // IPP_STATUS_ERROR_NOT_FOUND.
    cups_dest_t *dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printerName.c_str(), nullptr);
    if (!dest) {
        // cupsGetNamedDest also says "not found" when no scheduler answers; support needs to
        // tell a stopped CUPS (0x0502, 1282) from a missing queue.
        checkSchedulerReachable();
        fail("OpenPrint", 0);
    }
    cupsFreeDests(1, dest);

    const char *name = printerName.c_str();
    const int jobId = cupsCreateJob(CUPS_HTTP_DEFAULT, name, name, 0, nullptr);
    if (jobId == 0)
        fail("StartDocPrinter", 0);

    // From here on the job exists on the server: a refusal cancels it, so that a job without its
    // document never waits in the queue (CUPS would hold it until the job-hold timeout).
    const auto refuse = [&] {
        cupsCancelJob2(CUPS_HTTP_DEFAULT, name, jobId, 0);
        return false;
    };

    if (cupsStartDocument(CUPS_HTTP_DEFAULT, name, jobId, name, CUPS_FORMAT_RAW, 1)
        != HTTP_STATUS_CONTINUE)
        return refuse();
    for (const RawBlock &block : blocks) {
        if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char *>(block.data()),
                                 block.size())
            != HTTP_STATUS_CONTINUE) {
            cupsFinishDocument(CUPS_HTTP_DEFAULT, name);
            return refuse();
        }
    }
    // Unlike EndDocPrinter on Windows, this answer matters: it is the server's reply to the
    // document, so a refusal here means the job was not taken.
    if (cupsFinishDocument(CUPS_HTTP_DEFAULT, name) != IPP_STATUS_OK)
        return refuse();
    return true;
}

} // namespace balcor::platform
