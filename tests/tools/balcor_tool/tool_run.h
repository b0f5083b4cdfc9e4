#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace balcor::test {

/// How a command-line program ended: its exit code (-1 when it did not end normally), its
/// standard output as bytes and its standard error as text.
struct ToolRun
{
    int exitCode = -1;
    QByteArray out;
    QString err;
};

namespace detail {

/// Waits for a started `process` to end (60 s at most) and collects what it said.
inline ToolRun finishRun(QProcess &process)
{
    ToolRun run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        // What it said before it crashed or hung (on Windows a crash's code is its exit code).
        run.err = QStringLiteral("the tool did not finish normally (exit code 0x%1): ")
                          .arg(quint32(process.exitCode()), 0, 16)
                + QString::fromUtf8(process.readAllStandardError());
        return run;
    }
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace detail

/// Runs `program` with `args` to its end (60 s at most), in `workingDirectory` when one is given.
inline ToolRun runProgram(const QString &program, const QStringList &args,
                          const QProcessEnvironment &environment
                          = QProcessEnvironment::systemEnvironment(),
                          const QString &workingDirectory = {})
{
    QProcess process;
    process.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, args);
    return detail::finishRun(process);
}

/// Runs `program` with `args` to its end (60 s at most) with `input` on its standard input, which
/// is then closed: a program that asks for a password reads `input`, or sees the end at once.
inline ToolRun runProgramWithInput(const QString &program, const QStringList &args,
                                   const QByteArray &input)
{
    QProcess process;
    process.start(program, args);
    process.write(input);
    process.closeWriteChannel();
    return detail::finishRun(process);
}

/// For table-driven failure cases: writes `content` to `path` (nothing when it is null, so that
/// the file is missing) and puts `path` wherever `args` hold "FILE". False when the file cannot
/// be written.
inline bool placeInputFile(QStringList &args, const QString &path, const QByteArray &content)
{
    if (!content.isNull()) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return false;
    }
    args.replaceInStrings(QRegularExpression(QStringLiteral("^FILE$")), path);
    return true;
}

} // namespace balcor::test
