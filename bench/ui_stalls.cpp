// The longest the user-interface thread goes without turning its event loop while the program
// works: a 5 ms timer on that thread records every gap between its ticks. A gap over 50 ms is a
// stall the user can see (a spinner that stops, a window that does not repaint).
//   build/dev/bench/ui_stalls      (inside a keyring session, like the tests)
// Measured: sign-in against the back-office simulator (its own process, so that its work is not
// counted) with a catalogue of 1,000 and of 50,000 products.

#include "demo_data.h"
#include "pages/sales_fixture.h"
#include "services/api_service.h"
#include "services/settings.h"
#include "support/coro.h"
#include "support/store_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace balcor;

namespace {

/// Ticks every 5 ms on the thread it lives on and keeps the longest gap between two ticks.
class StallMeter
{
public:
    StallMeter()
    {
        m_timer.setInterval(5);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_longest = std::max(m_longest, m_clock.restart()); });
    }
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_timer.start();
    }
    qint64 stop()
    {
        m_timer.stop();
        return std::max(m_longest, m_clock.elapsed());
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

sim::Json catalogue(int size)
{
    sim::Json products = sim::Json::array();
    for (int i = 0; i < size; ++i)
        products.push_back(test::productJson(100000 + i, "Produto " + std::to_string(i)));
    return products;
}

} // namespace

/// The simulator program serving the demo shop with `products` as its catalogue.
class SimulatorProcess
{
public:
    bool start(const sim::Json &products)
    {
        sim::Json data = sim::makeDemoData(QDateTime::currentDateTime());
        data["products"] = products;
        QFile file(m_dir.filePath(QStringLiteral("data.json")));
        if (!file.open(QIODevice::WriteOnly)
            || file.write(QByteArray::fromStdString(data.dump())) < 0)
            return false;
        file.close();
        m_process.start(QStringLiteral(BALCOR_BACKOFFICE_SIM),
                        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"),
                         file.fileName()});
        if (!m_process.waitForReadyRead(30000))
            return false;
        const QByteArray line = m_process.readLine().trimmed();
        if (!line.startsWith("listening on "))
            return false;
        m_url = QUrl(QString::fromUtf8(line.mid(13)));
        return true;
    }
    ~SimulatorProcess()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    QUrl url() const { return m_url; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QUrl m_url;
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    StallMeter meter;
    ApiService::setTransferTimeout(60000);

    std::printf("%-48s %10s %10s\n", "operation", "wall ms", "stall ms");
    for (const int size : {1000, 50000}) {
        SimulatorProcess simulator;
        if (!simulator.start(catalogue(size))) {
            std::fprintf(stderr, "ui_stalls: the simulator did not start\n");
            return 1;
        }
        test::ScopedAppStore store;
        Settings settings = Settings::defaults();
        settings.apiBaseUrl = simulator.url();
        Settings::setCurrent(settings);
        QElapsedTimer wall;
        wall.start();
        meter.start();
        const auto outcome = test::run(ApiService::signin(QString::fromLatin1(sim::DemoEmail),
                                                          QString::fromLatin1(sim::DemoPassword)));
        const qint64 stall = meter.stop();
        if (!outcome.ok() || !outcome.value.value_or(false)) {
            std::fprintf(stderr, "ui_stalls: the sign-in failed (is a keyring running?)\n");
            return 1;
        }
        std::printf("%-48s %10lld %10lld%s\n",
                    qPrintable(QStringLiteral("sign-in, %1 products").arg(size)),
                    static_cast<long long>(wall.elapsed()), static_cast<long long>(stall),
                    stall > 50 ? "  (over 50 ms)" : "");
    }
    return 0;
}
