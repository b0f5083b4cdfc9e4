#include "platform/sat_library.h"

#include "platform/library_loader.h"

#include <QDir>

#if defined(Q_OS_WIN) && !defined(Q_OS_WIN64)
#error "SAT vendors' 32-bit libraries differ in calling convention; build for 64-bit Windows"
#endif

namespace balcor {

SatLibrary::SatLibrary(std::unique_ptr<platform::LoadedLibrary> library, QString path)
    : m_library(std::move(library))
    , m_path(std::move(path))
{ }

// LoadedLibrary's destructor leaves the library loaded; it is never unloaded.
SatLibrary::~SatLibrary() = default;

std::unique_ptr<SatLibrary> SatLibrary::open(const QString &path, QString *reason)
{
    // Not QLibrary: on Windows it loads with the default search order, in which the library's
    // own dependencies are also looked for in the working directory.
    auto library = std::make_unique<platform::LoadedLibrary>(
            QDir::toNativeSeparators(QDir::cleanPath(QDir::fromNativeSeparators(path)))
                    .toStdString());
    if (!library->loaded()) {
        if (reason)
            *reason = QString::fromStdString(library->errorText());
        return nullptr;
    }
    return std::unique_ptr<SatLibrary>(new SatLibrary(std::move(library), path));
}

QFunctionPointer SatLibrary::resolve(const char *name) const
{
    return m_library->resolve(name);
}

} // namespace balcor
