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
    /// The folder of the program's executable, where the libraries it loads are installed; never
    /// the working directory, which a shortcut, a prompt or a Run key decides.
    static QString program();
    /// Makes program() answer `folder` (empty: the executable's folder again). For tests and
    /// tools that run the program's code from another executable; never read from outside.
    static void setProgram(const QString &folder);
};

} // namespace balcor
