// Renders the screens that need no back office into PNG files, for the README and for review:
//   balcor-screenshots OUTDIR
// Runs on the offscreen platform; the images are the same on every run (DejaVu fonts).
#include "app/balcor_emissor.h"
#include "app/localisation.h"
#include "app/screens.h"
#include "widgets/theme.h"

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <cstdio>

using namespace balcor;

namespace {

bool save(QWidget &window, const QString &path)
{
    QApplication::processEvents();
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "balcor-screenshots: cannot write %s\n", qUtf8Printable(path));
        return false;
    }
    std::printf("%s\n", qUtf8Printable(path));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    installPortuguese(app);
    theme::apply(app);
    if (argc < 2) {
        std::fprintf(stderr, "uso: balcor-screenshots PASTA\n");
        return 64;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());

    BalcorEmissor shell(&createScreen);
    shell.resize(1280, 800);
    shell.show();
    bool ok = save(shell, out.filePath(QStringLiteral("login.png")));
    shell.push(Screen::ForgetPassword);
    ok = save(shell, out.filePath(QStringLiteral("forget-password.png"))) && ok;
    return ok ? 0 : 1;
}
