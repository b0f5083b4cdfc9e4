#include "tool_support.h"

#include "platform/console.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <optional>

using namespace Qt::StringLiterals;

namespace balcor::tool {

Options Options::parse(const QStringList &args, std::span<const OptionDef> defs)
{
    Options options;
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString arg = args[i];
        if (arg == u"-h"_s)
            arg = u"--help"_s;
        if (!arg.startsWith(u"--"_s))
            throw UsageError(u"argumento inesperado: "_s + arg);

        QString name = arg.mid(2);
        std::optional<QString> inlineValue;
        if (const qsizetype eq = name.indexOf(u'='); eq >= 0) {
            inlineValue = name.mid(eq + 1);
            name.truncate(eq);
        }
        const OptionDef *def = nullptr;
        for (const OptionDef &s : defs)
            if (name == QLatin1String(s.name))
                def = &s;
        if (!def && name == u"help"_s) {
            static const OptionDef help {"help", false};
            def = &help;
        }
        if (!def)
            throw UsageError(u"opção desconhecida: --"_s + name);
        if (options.m_values.count(name))
            throw UsageError(u"opção repetida: --"_s + name);

        if (!def->takesValue) {
            if (inlineValue)
                throw UsageError(u"a opção --"_s + name + u" não recebe valor"_s);
            options.m_values[name] = QString();
        } else if (inlineValue) {
            options.m_values[name] = *inlineValue;
        } else if (i + 1 < args.size()) {
            options.m_values[name] = args[++i];
        } else {
            throw UsageError(u"falta o valor da opção --"_s + name);
        }
    }
    return options;
}

bool Options::has(const char *name) const
{
    return m_values.count(QString::fromLatin1(name)) > 0;
}

QString Options::value(const char *name) const
{
    const auto it = m_values.find(QString::fromLatin1(name));
    return it == m_values.end() ? QString() : it->second;
}

QString Options::required(const char *name) const
{
    const QString v = value(name);
    if (v.isEmpty())
        throw UsageError(u"falta a opção --"_s + QString::fromLatin1(name));
    return v;
}

Json readJsonFile(const QString &path, const QString &what)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ToolError(u"não foi possível ler "_s + what + u" ("_s + QDir::toNativeSeparators(path)
                        + u"): "_s + file.errorString());
    const QByteArray bytes = file.readAll();
    try {
        return Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const Json::exception &e) {
        throw ToolError(what + u" ("_s + QDir::toNativeSeparators(path)
                        + u") não é um JSON válido: "_s + QString::fromUtf8(e.what()));
    }
}

Settings loadSettings(const QString &configPath)
{
    QString path = configPath;
    if (!path.isEmpty()) {
        if (!QFileInfo(path).isFile())
            throw ToolError(u"arquivo de configuração não encontrado: "_s
                            + QDir::toNativeSeparators(path));
    } else {
        // Run from the installation folder, the tool sees what the app sees.
        path = QDir(QCoreApplication::applicationDirPath()).filePath(u"balcor-emissor.ini"_s);
    }
    try {
        // Only the ini file: the tool's own options are not the app's.
        return Settings::load({u"balcor-tool"_s}, path);
    } catch (const SettingsError &e) {
        throw ToolError(u"configuração inválida em "_s + QDir::toNativeSeparators(path) + u": "_s
                        + QString::fromUtf8(e.what()));
    }
}

void writeStdout(const QByteArray &bytes)
{
    if (!platform::writeBytes(stdout, {bytes.constData(), size_t(bytes.size())}))
        throw ToolError(u"não foi possível escrever na saída padrão"_s);
}

void printError(const QString &message)
{
    printText(u"balcor-tool: "_s + message + u'\n', stderr);
}

void printText(const QString &text, std::FILE *stream)
{
    const QByteArray utf8 = text.toUtf8();
    platform::writeText(stream, {utf8.constData(), size_t(utf8.size())});
}

QString accessKeyDigits(QString key)
{
    if (key.startsWith(QStringLiteral("CFe")))
        key.remove(0, 3);
    bool digitsOnly = key.size() == 44;
    for (const QChar c : key)
        digitsOnly = digitsOnly && c >= u'0' && c <= u'9';
    if (!digitsOnly)
        throw UsageError(QStringLiteral("chave de acesso inválida: esperados 44 dígitos, com ou "
                                        "sem o prefixo \"CFe\""));
    return key;
}

int runSubcommand(const QString &group, const QStringList &args, const QString &help,
                  const QString &missing, std::initializer_list<Subcommand> commands)
{
    if (args.isEmpty())
        throw UsageError(QStringLiteral("falta o comando: ") + missing);
    const QString &command = args[0];
    if (command == QLatin1String("--help") || command == QLatin1String("-h")
        || command == QLatin1String("ajuda")) {
        printText(help);
        return Success;
    }
    for (const Subcommand &sub : commands) {
        if (command == QLatin1String(sub.name))
            return sub.run(args.mid(1));
    }
    throw UsageError(QStringLiteral("comando desconhecido: ") + group + u' ' + command);
}

} // namespace balcor::tool
