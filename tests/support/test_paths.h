#pragma once

#include <QString>

namespace balcor::test {

/// Folder of the shared reference data (official schema, public samples).
QString sharedDir();
/// Folder of this project's own test data (tests/data).
QString testDataDir();
/// Top of the build tree (where the tools and the emulator are built).
QString binaryDir();
/// Whole content of a file; aborts the test program when it cannot be read.
QByteArray readFile(const QString &path);

} // namespace balcor::test
