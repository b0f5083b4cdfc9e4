#pragma once

#include "models/json.h"
#include "services/settings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <span>
#include <stdexcept>

namespace balcor::tool {

/// A failure the user can act on; what() is the Portuguese message (UTF-8). Exit code 1.
class ToolError : public std::runtime_error
{
public:
    explicit ToolError(const QString &message)
        : std::runtime_error(message.toStdString())
    { }
};

/// The command line itself is wrong (unknown command or option, missing value). Exit code 2.
class UsageError : public ToolError
{
public:
    using ToolError::ToolError;
};

enum ExitCode { Success = 0, Failure = 1, BadUsage = 2 };

/// One option of a command: `--name VALUE` (also `--name=VALUE`) or a flag `--name`.
struct OptionDef
{
    const char *name;
    bool takesValue;
};

/// The options of one command, parsed by its own rules. `-h` is always `--help`.
class Options
{
public:
    /// Raises UsageError on an unknown option, a missing value, a repeated option or any
    /// argument that is not an option.
    static Options parse(const QStringList &args, std::span<const OptionDef> defs);
    static Options parse(const QStringList &args, std::initializer_list<OptionDef> defs)
    {
        return parse(args, std::span<const OptionDef>(defs.begin(), defs.size()));
    }

    bool has(const char *name) const;
    /// The value of an option that was given, or the empty text.
    QString value(const char *name) const;
    /// The value of an option the command cannot do without; raises UsageError when absent.
    QString required(const char *name) const;

private:
    std::map<QString, QString> m_values;
};

/// The JSON content of a file; `what` names it in messages ("a venda"). Raises ToolError.
Json readJsonFile(const QString &path, const QString &what);

/// The settings as the app reads them: defaults, then the ini file. An explicit `configPath`
/// must exist; without one, balcor-emissor.ini beside this program is read when present.
/// Raises ToolError.
Settings loadSettings(const QString &configPath);

/// Writes the bytes to stdout exactly (no newline added, no text-mode translation). Raises
/// ToolError when they cannot be written.
void writeStdout(const QByteArray &bytes);
/// Writes "balcor-tool: <message>" as a line of text to stderr.
void printError(const QString &message);
/// Writes text (help, the lines of a listing) to stdout or `stream`: on every system UTF-8 with
/// line feeds to a pipe or a file, the characters themselves to a Windows console.
void printText(const QString &text, std::FILE *stream = stdout);

/// The 44 digits of an access key given with or without the "CFe" prefix the SAT answers carry;
/// raises UsageError for anything else.
QString accessKeyDigits(QString key);

/// One command of a group.
struct Subcommand
{
    const char *name;
    int (*run)(const QStringList &args);
};
/// Runs the command that args[0] names with the rest of args; "--help", "-h" or "ajuda" print
/// `help`. Raises UsageError for a missing (`missing` says which exist) or unknown command.
int runSubcommand(const QString &group, const QStringList &args, const QString &help,
                  const QString &missing, std::initializer_list<Subcommand> commands);

} // namespace balcor::tool
