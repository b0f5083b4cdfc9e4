// Raw print job over the Windows spooler (winspool). Plain C++ and the Win32 API only: the tests
// cross-compile this file with mingw-w64 and run it under Wine against a real CUPS queue.

#include "platform/raw_print_job.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winspool.h>

#include <limits>
#include <string>
#include <vector>

namespace balcor::platform {

namespace {

std::wstring toUtf16(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                           nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
    return wide;
}

std::string systemMessage(DWORD code)
{
    char *text = nullptr;
    const DWORD length
            = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                     | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string message = length > 0 && text ? std::string(text, length) : std::string();
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message;
}

[[noreturn]] void fail(const char *step, long long status, DWORD error)
{
    throw RawPrintError(std::string(step) + " error, status: " + std::to_string(status)
                                + ", error: " + std::to_string(error),
                        systemMessage(error));
}

/// One job on an open printer. The strings and the DOC_INFO_1 live as long as the job, because
/// the spooler reads them during StartDocPrinterW.
class SpoolerJob
{
public:
    explicit SpoolerJob(const std::string &printerName)
        : m_printerName(toUtf16(printerName))
        , m_docName(m_printerName)
        , m_datatype(L"RAW")
    {
        if (!OpenPrinterW(m_printerName.data(), &m_handle, nullptr)) {
            // Read at once: any later call may overwrite the thread's last error.
            const DWORD error = GetLastError();
            m_handle = nullptr;
            fail("OpenPrint", 0, error);
        }
        DOC_INFO_1W info {};
        info.pDocName = m_docName.data();
        info.pOutputFile = nullptr;
        info.pDatatype = m_datatype.data();
        if (StartDocPrinterW(m_handle, 1, reinterpret_cast<LPBYTE>(&info)) == 0) {
            const DWORD error = GetLastError();
            // No document was started; only the printer handle is left to give back.
            ClosePrinter(m_handle);
            m_handle = nullptr;
            fail("StartDocPrinter", 0, error);
        }
    }

    // Ends the page and the document and closes the printer whatever happened before, so that a
    // short write never leaves a half-open job holding the queue, and the handle is given back
    // even when EndDocPrinter fails. Their own failures are not reported: the job's outcome was
    // decided by the steps before.
    ~SpoolerJob()
    {
        EndPagePrinter(m_handle);
        EndDocPrinter(m_handle);
        ClosePrinter(m_handle);
    }

    SpoolerJob(const SpoolerJob &) = delete;
    SpoolerJob &operator=(const SpoolerJob &) = delete;

    bool startPage() { return StartPagePrinter(m_handle) != 0; }

    bool write(RawBlock block)
    {
        if (block.size() > std::numeric_limits<DWORD>::max())
            fail("WritePrinter", 0, ERROR_INVALID_PARAMETER);
        const auto length = static_cast<DWORD>(block.size());
        // WritePrinter takes a non-const buffer, so the block is handed over as a copy of its own
        // that lives only for this write.
        std::vector<std::uint8_t> buffer(block.begin(), block.end());
        DWORD written = 0;
        const BOOL ok = WritePrinter(m_handle, buffer.data(), length, &written);
        const DWORD error = GetLastError();
        if (written != length)
            fail("WritePrinter", ok, error);
        return ok != 0;
    }

private:
    std::wstring m_printerName;
    std::wstring m_docName;
    std::wstring m_datatype;
    HANDLE m_handle = nullptr;
};

} // namespace

bool printRawJob(const std::string &printerName, std::span<const RawBlock> blocks)
{
    if (blocks.empty())
        return false;
    SpoolerJob job(printerName);
    bool result = job.startPage();
    for (const RawBlock &block : blocks) {
        if (!result)
            break;
        result = job.write(block);
    }
    return result;
}

} // namespace balcor::platform
