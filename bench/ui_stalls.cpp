// The longest the user-interface thread goes without turning its event loop while the program
// works: a 5 ms timer on that thread records every gap between its ticks. A gap over 50 ms is a
// stall the user can see (a spinner that stops, a window that does not repaint).
//   build/dev/bench/ui_stalls      (inside a keyring session, like the tests)
// Measured: sign-in against the back-office simulator (its own process, so that its work is not
// counted) with a catalogue of 1,000 and of 50,000 products; then, signed in with 50,000
// products, the emission of a sale of 500 lines on the SAT emulator (loaded through the library
// path rule from a temporary shop folder) with the receipt printed at its end, and the receipt
// printed again by itself. Printing needs the private print queue (CUPS_SERVER, as bench/run
// and scripts/test start it); without it the printing row says so and is skipped.
// With the NFC-e as the fiscal document, another sale of 500 lines is authorised by the state's
// stand-in (its own process over mutual TLS, with its own certificates and the unit's CSC) and
// its DANFE printed, then the DANFE printed again by itself.

#include "controllers/sales_controller.h"
#include "demo_data.h"
#include "models/store_value.h"
#include "models/unit.h"
#include "pages/sales_fixture.h"
#include "platform/local_store.h"
#include "services/api_service.h"
#include "services/nfce/certificate_store.h"
#include "services/settings.h"
#include "services/storage_service.h"
#include "support/coro.h"
#include "support/recording_navigation.h"
#include "support/sat_shop.h"
#include "support/store_fixture.h"
#ifdef SEFAZ_SIM_EXE
#include "sefaz_stand_in.h"
#endif

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>

using namespace balcor;

namespace {

/// Ticks every 5 ms on the thread it lives on and keeps the longest gap between two ticks, with
/// the CPU time the thread itself used in it: a gap much longer than its CPU time is the thread
/// waiting (for the disk, or for a core on a busy machine), not work done on it.
class StallMeter
{
public:
    StallMeter()
    {
        m_timer.setInterval(5);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        m_longest = 0;
        m_longestCpu = 0;
        m_clock.start();
        m_cpuAtTick = threadCpuMs();
        m_timer.start();
    }
    qint64 stop()
    {
        m_timer.stop();
        tick();
        return m_longest;
    }
    /// The thread's CPU time during the longest gap.
    qint64 longestOnCpu() const { return m_longestCpu; }

private:
    static qint64 threadCpuMs()
    {
        timespec now {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }
    void tick()
    {
        const qint64 gap = m_clock.restart();
        const qint64 cpu = threadCpuMs();
        if (gap > m_longest) {
            m_longest = gap;
            m_longestCpu = cpu - m_cpuAtTick;
        }
        m_cpuAtTick = cpu;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
    qint64 m_longestCpu = 0;
    qint64 m_cpuAtTick = 0;
};

sim::Json catalogue(int size)
{
    sim::Json products = sim::Json::array();
    for (int i = 0; i < size; ++i)
        products.push_back(test::productJson(100000 + i, "Produto " + std::to_string(i)));
    return products;
}

constexpr qint64 kLongSaleId = 990001;
// The same sale again for the NFC-e: the first one already carries its CF-e.
constexpr qint64 kLongNfceSaleId = 990002;
constexpr int kLongSaleLines = 500;

/// A sale of today with `lines` product lines from the catalogue (accented names, a discount on
/// every third line) paid in cash and by card, as the back office sends it.
sim::Json longSale(qint64 id, qint64 unit, int lines)
{
    sim::Json sale = test::saleJson(id, QDate::currentDate(), unit);
    sim::Json items = sim::Json::array();
    long long cents = 0;
    for (int i = 0; i < lines; ++i) {
        const int price = 199 + (i * 37) % 9800;
        const int discount = i % 3 == 0 ? 50 : 0;
        cents += price - discount;
        items.push_back({{"id", id * 1000 + i},
                         {"item_id", 100000 + i},
                         {"item_type", "Product"},
                         {"item_name", "Máscara Nutrição Açaí nº " + std::to_string(i)},
                         {"qty", "1.0"},
                         {"price", QString::number(price / 100.0, 'f', 2).toStdString()},
                         {"discount", QString::number(discount / 100.0, 'f', 2).toStdString()}});
    }
    const auto money = [](long long c) {
        return QString::number(c / 100.0, 'f', 2).toStdString();
    };
    sale["sale_items"] = items;
    sale["total"] = money(cents);
    sale["sale_payments"] = sim::Json::array({{{"id", 1},
                                               {"payment_method_id", 1},
                                               {"payment_method_name", "Dinheiro"},
                                               {"sefaz_id", "01"},
                                               {"parcels", 1},
                                               {"amount", money(cents / 2)}},
                                              {{"id", 2},
                                               {"payment_method_id", 3},
                                               {"payment_method_name", "Cartão de Crédito"},
                                               {"sefaz_id", "03"},
                                               {"parcels", 1},
                                               {"amount", money(cents - cents / 2)}}});
    return sale;
}

bool noticed(const test::RecordingNavigation &nav, const QString &notice)
{
    return nav.calls.contains(QStringLiteral("notice ") + notice);
}

QString lastNotice(const test::RecordingNavigation &nav)
{
    for (auto call = nav.calls.crbegin(); call != nav.calls.crend(); ++call)
        if (call->startsWith(QStringLiteral("notice ")))
            return call->mid(7);
    return QStringLiteral("(no notice)");
}

void printRow(const QString &operation, qint64 wall, qint64 stall, qint64 stallCpu,
              const QString &note = {})
{
    std::printf("%-48s %10lld %10lld %10lld%s%s\n", qPrintable(operation),
                static_cast<long long>(wall), static_cast<long long>(stall),
                static_cast<long long>(stallCpu), stall > 50 ? "  (over 50 ms)" : "",
                note.isEmpty() ? "" : qPrintable(QStringLiteral("  ") + note));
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
        const auto unit = data["units"][0]["id"].get<qint64>();
        data["sales"].push_back(longSale(kLongSaleId, unit, kLongSaleLines));
        data["sales"].push_back(longSale(kLongNfceSaleId, unit, kLongSaleLines));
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

/// The receipt printed again by itself; a row, or a skipped row with the reason.
void measureReprint(StallMeter &meter, SalesController &controller, test::RecordingNavigation &nav,
                    const QString &operation)
{
    if (qEnvironmentVariableIsEmpty("CUPS_SERVER")) {
        std::printf("%-48s %10s %10s %10s  skipped: no print queue (CUPS_SERVER unset; bench/run "
                    "starts a private one)\n",
                    qPrintable(operation), "-", "-", "-");
        return;
    }
    nav.calls.clear();
    QElapsedTimer wall;
    wall.start();
    meter.start();
    const auto reprinted = test::run(controller.printCfe(controller.selectedSale));
    const qint64 stall = meter.stop();
    if (!reprinted.ok() || !noticed(nav, QStringLiteral("Cupom Fiscal impresso com sucesso."))) {
        std::printf("%-48s %10s %10s %10s  skipped: the print queue is not reachable (%s)\n",
                    qPrintable(operation), "-", "-", "-", qPrintable(lastNotice(nav)));
        return;
    }
    printRow(operation, wall.elapsed(), stall, meter.longestOnCpu());
}

/// Emission of the long sale with the receipt printed at its end, then the receipt printed
/// again by itself; the store holds the signed-in unit and catalogue. False when it could not
/// be measured.
bool measureFiscal(StallMeter &meter)
{
    test::SatShop shop(QStringLiteral(SAT_EMULATOR_LIBRARY));
    if (!shop.ok()) {
        std::fprintf(stderr, "ui_stalls: the SAT emulator could not be set up\n");
        return false;
    }
    test::RecordingNavigation nav;
    SalesController controller(nav);
    const auto fetched = test::run(ApiService::getSale(kLongSaleId));
    if (!fetched.ok() || !fetched.value || !*fetched.value) {
        std::fprintf(stderr, "ui_stalls: the long sale could not be fetched\n");
        return false;
    }
    controller.selectedSale = *fetched.value;

    QElapsedTimer wall;
    wall.start();
    meter.start();
    const auto emitted = test::run(controller.emitNfe(controller.detailsRefresh()));
    const qint64 stall = meter.stop();
    if (!emitted.ok() || !noticed(nav, QStringLiteral("Cupom Fiscal Emitido com sucesso"))) {
        std::fprintf(stderr, "ui_stalls: the emission failed: %s\n", qPrintable(lastNotice(nav)));
        return false;
    }
    const bool printed = noticed(nav, QStringLiteral("Cupom Fiscal impresso com sucesso."));
    printRow(QStringLiteral("emission + receipt, %1 lines").arg(kLongSaleLines), wall.elapsed(),
             stall, meter.longestOnCpu(),
             printed ? QString() : QStringLiteral("(receipt not printed: no print queue)"));

    measureReprint(meter, controller, nav,
                   QStringLiteral("printing the receipt, %1 lines").arg(kLongSaleLines));
    return true;
}

#ifdef SEFAZ_SIM_EXE
/// With the NFC-e as the fiscal document: the emission of the second long sale, authorised by
/// the stand-in with its DANFE printed at its end, then the DANFE printed again by itself. False
/// when it could not be measured.
bool measureNfce(StallMeter &meter, LocalStore &store)
{
    const QByteArray password = "senha-do-a1";
    const StoreValue stored = store.get(QString(StoreKey::unit));
    if (stored.isNothing() || !stored.asRecord<Unit>()) {
        std::fprintf(stderr, "ui_stalls: no unit in the store after the sign-in\n");
        return false;
    }
    const Unit unit = *stored.asRecord<Unit>();
    const QString cnpj = unit.federalTaxId.value_or(QString()).remove(
            QRegularExpression(QStringLiteral("\\D")));
    QTemporaryDir certificates;
    QTemporaryDir state;
    QTemporaryDir archive;
    const QString exe = QStringLiteral(SEFAZ_SIM_EXE);
    if (!test::SefazStandIn::makeCertificates(exe, certificates.path(), cnpj, password)) {
        std::fprintf(stderr, "ui_stalls: the stand-in did not make its certificates\n");
        return false;
    }
    QFile pfx(certificates.filePath(QStringLiteral("a1.pfx")));
    if (!pfx.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "ui_stalls: the shop's A1 is missing\n");
        return false;
    }
    nfce::CertificateStore::install(store, pfx.readAll(), password);
    // The stand-in checks the QR code against the unit's CSC, as the state does.
    QStringList csc;
    if (test::SefazStandIn::checksCsc(exe))
        csc = {QStringLiteral("--csc"),
               cnpj + u':' + QString::number(unit.cscId.value_or(0)) + u':'
                       + unit.cscToken.value_or(QString())};
    test::SefazStandIn sefaz(exe, certificates.path(), state.path());
    QUrl url;
    try {
        url = sefaz.start(csc);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ui_stalls: %s\n", e.what());
        return false;
    }
    // The archive of this row's documents goes to a folder of its own.
    qputenv("XDG_DATA_HOME", QFile::encodeName(archive.path()));
    const Settings before = Settings::current();
    Settings settings = before;
    settings.fiscalDocument = Settings::FiscalDocument::Nfce;
    settings.nfceAddress
            = QStringLiteral("AVENIDA IBIRAPUERA|2907|MOEMA|3550308|SAO PAULO|04029-200");
    settings.nfceSerie = 5;
    settings.sefazCaFile = certificates.filePath(QStringLiteral("ca.pem"));
    settings.sefazUrl = url.toString();
    Settings::setCurrent(settings);

    test::RecordingNavigation nav;
    SalesController controller(nav);
    const auto fetched = test::run(ApiService::getSale(kLongNfceSaleId));
    if (!fetched.ok() || !fetched.value || !*fetched.value) {
        std::fprintf(stderr, "ui_stalls: the long sale for the NFC-e could not be fetched\n");
        Settings::setCurrent(before);
        return false;
    }
    controller.selectedSale = *fetched.value;

    QElapsedTimer wall;
    wall.start();
    meter.start();
    const auto emitted = test::run(controller.emitNfe(controller.detailsRefresh()));
    const qint64 stall = meter.stop();
    const qint64 took = wall.elapsed();
    if (!emitted.ok() || !noticed(nav, QStringLiteral("Cupom Fiscal Emitido com sucesso"))) {
        std::fprintf(stderr, "ui_stalls: the NFC-e emission failed: %s\n",
                     qPrintable(lastNotice(nav)));
        Settings::setCurrent(before);
        return false;
    }
    const bool printed = noticed(nav, QStringLiteral("Cupom Fiscal impresso com sucesso."));
    printRow(QStringLiteral("NFC-e emission + DANFE, %1 lines").arg(kLongSaleLines), took, stall,
             meter.longestOnCpu(),
             printed ? QString() : QStringLiteral("(DANFE not printed: no print queue)"));
    measureReprint(meter, controller, nav,
                   QStringLiteral("printing the DANFE, %1 lines").arg(kLongSaleLines));
    Settings::setCurrent(before);
    return true;
}
#endif

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    StallMeter meter;
    ApiService::setTransferTimeout(60000);

    std::printf("%-48s %10s %10s %10s\n", "operation", "wall ms", "stall ms", "of it cpu");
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
        printRow(QStringLiteral("sign-in, %1 products").arg(size), wall.elapsed(), stall,
                 meter.longestOnCpu());
        if (size == 50000 && !measureFiscal(meter))
            return 1;
#ifdef SEFAZ_SIM_EXE
        if (size == 50000 && !measureNfce(meter, store.store()))
            return 1;
#endif
    }
    return 0;
}
