// balcor-tool started in a Windows console, as a technician runs it from a prompt: its lines, on
// stdout and on stderr, show on the screen as written, accents and all, whatever the console's
// code page, each starting at the left edge. (A pipe or a file gets UTF-8 with line feeds: the
// other tool tests compare those bytes.)

#include <QStringList>
#include <QTest>

#include <windows.h>

using namespace Qt::StringLiterals;

namespace {

/// A console of this test program's own, wide enough that no line of the tool wraps, and the
/// tool run on it with its stdout and stderr on the console's screen.
class Console
{
public:
    Console()
    {
        ::FreeConsole();
        if (!::AllocConsole())
            return;
        SECURITY_ATTRIBUTES inherited {sizeof inherited, nullptr, TRUE};
        m_screen = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                                 nullptr);
        m_keyboard = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                                   nullptr);
        ::SetConsoleScreenBufferSize(m_screen, COORD {300, 200});
    }
    ~Console()
    {
        for (const HANDLE handle : {m_screen, m_keyboard})
            if (handle != INVALID_HANDLE_VALUE)
                ::CloseHandle(handle);
        ::FreeConsole();
    }
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    bool ok() const
    {
        return m_screen != INVALID_HANDLE_VALUE && m_keyboard != INVALID_HANDLE_VALUE;
    }

    /// Clears the screen, runs the tool with `args` to its end and gives its exit code (-1 when
    /// it did not start or end).
    int run(const QStringList &args)
    {
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!::GetConsoleScreenBufferInfo(m_screen, &info))
            return -1;
        DWORD cleared = 0;
        ::FillConsoleOutputCharacterW(m_screen, L' ', DWORD(info.dwSize.X) * DWORD(info.dwSize.Y),
                                      COORD {0, 0}, &cleared);
        ::SetConsoleCursorPosition(m_screen, COORD {0, 0});

        QString line = u'"' + QStringLiteral(BALCOR_TOOL_EXE).replace(u'/', u'\\') + u'"';
        for (const QString &arg : args)
            line += u" \""_s + arg + u'"';
        std::wstring commandLine = line.toStdWString();
        STARTUPINFOW startup {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = m_keyboard;
        startup.hStdOutput = m_screen;
        startup.hStdError = m_screen;
        PROCESS_INFORMATION process {};
        if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                              nullptr, &startup, &process))
            return -1;
        DWORD code = DWORD(-1);
        if (::WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0
            || !::GetExitCodeProcess(process.hProcess, &code)) {
            ::TerminateProcess(process.hProcess, 1);
            code = DWORD(-1);
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        return int(code);
    }

    /// The rows of the screen that hold something, without the blanks at their end.
    QStringList rows() const
    {
        QStringList result;
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (!::GetConsoleScreenBufferInfo(m_screen, &info))
            return result;
        std::wstring row(size_t(info.dwSize.X), L' ');
        for (SHORT y = 0; y < info.dwSize.Y; ++y) {
            DWORD read = 0;
            ::ReadConsoleOutputCharacterW(m_screen, row.data(), DWORD(row.size()), COORD {0, y},
                                          &read);
            QString text = QString::fromWCharArray(row.data(), qsizetype(read));
            while (text.endsWith(u' '))
                text.chop(1);
            if (!text.isEmpty())
                result.append(text);
        }
        return result;
    }

private:
    HANDLE m_screen = INVALID_HANDLE_VALUE;
    HANDLE m_keyboard = INVALID_HANDLE_VALUE;
};

} // namespace

class TestBalcorToolConsole : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void linesShowAsWritten_data();
    void linesShowAsWritten();
};

void TestBalcorToolConsole::linesShowAsWritten_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("shown"); // whole rows of the screen, in this order

    // The help goes to stdout, with accents that UTF-8 writes as two bytes each.
    QTest::newRow("help, stdout")
            << QStringList {u"--help"_s} << 0
            << QStringList {u"Uso: balcor-tool <grupo> <comando> [opções]"_s,
                            u"  diario        Mostra o diário fiscal dos dados locais e exporta "
                            "os documentos de uma operação"_s,
                            u"Saída 0: sucesso; 1: falha; 2: linha de comando inválida."_s};
    QTest::newRow("refusal, stderr")
            << QStringList {u"recibo"_s, u"cupom.xml"_s, u"--cor"_s, u"azul"_s} << 2
            << QStringList {u"balcor-tool: opção desconhecida: --cor"_s,
                            u"balcor-tool: use \"balcor-tool recibo --help\" para ver o uso"_s};
    // Both streams of one run, in the order written: the line on stderr, then the help text.
    QTest::newRow("no group, stderr then help")
            << QStringList() << 2
            << QStringList {u"balcor-tool: falta o grupo de comandos"_s,
                            u"Uso: balcor-tool <grupo> <comando> [opções]"_s};
}

void TestBalcorToolConsole::linesShowAsWritten()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, shown);

    Console console;
    QVERIFY2(console.ok(), "no console could be made for the tool");
    QCOMPARE(console.run(args), exitCode);
    const QStringList rows = console.rows();
    qsizetype from = 0;
    for (const QString &line : shown) {
        from = rows.indexOf(line, from);
        QVERIFY2(from >= 0,
                 qPrintable(u"not on the screen: "_s + line + u"\nscreen:\n"_s + rows.join(u'\n')));
    }
}

QTEST_GUILESS_MAIN(TestBalcorToolConsole)
#include "test_balcor_tool_console.moc"
