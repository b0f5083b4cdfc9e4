#pragma once

#include <QString>

namespace balcor {

/// The standard folders of the signed-in user, from the operating system.
class AppFolders
{
public:
    AppFolders() = delete;
    /// The user's documents folder (where the local store lives).
    static QString documents();
    /// The application's own data folder (archives of sent and authorised documents).
    static QString applicationSupport();
};

} // namespace balcor
