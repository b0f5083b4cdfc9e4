#include "platform/sat_library.h"

#include <QDir>
#include <QLibrary>

#if defined(Q_OS_WIN) && !defined(Q_OS_WIN64)
#error "SAT vendors' 32-bit libraries differ in calling convention; build for 64-bit Windows"
#endif

namespace balcor {

SatLibrary::SatLibrary(std::unique_ptr<QLibrary> library, QString path)
    : m_library(std::move(library))
    , m_path(std::move(path))
{ }

// QLibrary's destructor leaves the library loaded; unload() is never called.
SatLibrary::~SatLibrary() = default;

std::unique_ptr<SatLibrary> SatLibrary::open(const QString &path, QString *reason)
{
    auto library = std::make_unique<QLibrary>(QDir::fromNativeSeparators(path));
    if (!library->load()) {
        if (reason)
            *reason = library->errorString();
        return nullptr;
    }
    return std::unique_ptr<SatLibrary>(new SatLibrary(std::move(library), path));
}

QFunctionPointer SatLibrary::resolve(const char *name) const
{
    return m_library->resolve(name);
}

} // namespace balcor
