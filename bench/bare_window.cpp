// The yardstick of start-up time and memory: a bare Qt Widgets window of the program's size,
// painted once, with nothing else. bench/startup runs it beside balcor-emissor.
#include "app/first_paint_probe.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    balcor::FirstPaintProbe probe;
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(1280, 800);
    probe.install(&window);
    window.show();
    return QApplication::exec();
}
