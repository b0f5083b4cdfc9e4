#pragma once

#include <QString>
#include <QStringList>

namespace balcor::tool {

/// One group of commands (`balcor-tool <group> <command> [options]`), implemented in its own
/// <group>_command.cpp. `run` gets the arguments after the group name and returns the exit
/// code; it may raise ToolError or UsageError, which main() reports.
struct CommandGroup
{
    const char *name;
    const char *summary; // Portuguese, one line, for the tool's --help
    int (*run)(const QStringList &args);
};

// To add a group: write <group>_command.cpp with its run function, declare it here, list it in
// kGroups (main.cpp) and in CMakeLists.txt.
int runCfe(const QStringList &args);
int runSat(const QStringList &args);
int runRecibo(const QStringList &args);
int runImpressora(const QStringList &args);
int runNfce(const QStringList &args);
int runCertificado(const QStringList &args);
int runDiario(const QStringList &args);

} // namespace balcor::tool
