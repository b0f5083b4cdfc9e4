#pragma once

// Plain C++ on purpose: the Windows implementation is cross-compiled with mingw-w64 into a small
// program that runs under Wine in the tests, so nothing here may pull in Qt.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace balcor::platform {

/// One block of printer bytes, sent as it is.
using RawBlock = std::span<const std::uint8_t>;

/// A print job that could not be opened, started or written in full. The message is the one the
/// user sees after "Exception: " ("OpenPrint error, status: 0, error: 1801"); `detail` is the
/// system's own wording of the code, for the diagnostic line only.
class RawPrintError : public std::runtime_error
{
public:
    RawPrintError(const std::string &message, std::string detail)
        : std::runtime_error(message)
        , m_detail(std::move(detail))
    { }

    const std::string &detail() const noexcept { return m_detail; }

private:
    std::string m_detail;
};

/// Sends `blocks`, in order, as the content of one raw job (no driver rendering) on the printer
/// queue `printerName`, which also names the job. Blocks until the spooler has the job.
///
/// Returns true when every step succeeded; false, without an error, when there was nothing to
/// send or the spooler refused the page or a write (the job is ended or cancelled then). Throws
/// RawPrintError when the queue does not exist or cannot be opened ("OpenPrint error, ..."), the
/// job cannot be started ("StartDocPrinter error, ...") or a write is short ("WritePrinter
/// error, ..."), each with the call's result and the system's error code in decimal.
///
/// Windows: winspool, a DOC_INFO_1 of data type "RAW", one page, one WritePrinter per block;
/// the codes are GetLastError's. CUPS: one job of format application/vnd.cups-raw, one write
/// per block; the codes are IPP status codes (1030 for a queue that does not exist).
bool printRawJob(const std::string &printerName, std::span<const RawBlock> blocks);

} // namespace balcor::platform
