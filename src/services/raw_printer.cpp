#include "services/raw_printer.h"

#include "platform/raw_print_job.h"

#include <utility>
#include <vector>

namespace balcor {

RawPrinter::RawPrinter(QString printerName)
    : m_printerName(std::move(printerName))
{ }

bool RawPrinter::printLines(const QList<QByteArray> &blocks) const
{
    std::vector<platform::RawBlock> views;
    views.reserve(static_cast<std::size_t>(blocks.size()));
    for (const QByteArray &block : blocks)
        views.emplace_back(reinterpret_cast<const std::uint8_t *>(block.constData()),
                           static_cast<std::size_t>(block.size()));
    try {
        return platform::printRawJob(m_printerName.toStdString(), views);
    } catch (const platform::RawPrintError &error) {
        throw PrintJobError(error.what(), QString::fromLocal8Bit(error.detail()));
    }
}

} // namespace balcor
