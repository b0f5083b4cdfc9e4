// One run of the counter's fiscal path in a process of its own, for the crash matrix: the real
// store (in a given folder, key in the session's keyring), the real back office client, the SAT
// library found by the path rule in the working directory (standing for the program's folder),
// the real flows of the sales controller. A test kills it at a named step (BALCOR_TEST_CRASH_AT)
// and runs it again.
//
//   fiscal_child STORE_DIR API_URL signin
//   fiscal_child STORE_DIR API_URL emit SALE
//   fiscal_child STORE_DIR API_URL cancel SALE
//   fiscal_child STORE_DIR API_URL reconcile SALE
//
// With BALCOR_TEST_SEFAZ_URL set the PC emits NFC-e: the state's stand-in at that address, trusted
// through BALCOR_TEST_SEFAZ_CA; "signin" also installs the A1 of BALCOR_TEST_A1 (password in
// BALCOR_TEST_A1_PASSWORD).
//
// Prints "key=value" lines: notices, the sale's journal ("journal=kind:state,...", an NFC-e's with
// ":tpEmis:number:key:numberFate"), and whether the sale would be offered for emission
// ("blocks=0|1"); "reconcile" adds the sale as the details dialog shows it after the walk
// ("cancelled=0|1", "buttons=label,...") and its files in the archive ("archive=name,...").

#include "controllers/sales_controller.h"
#include "models/store_value.h"
#include "models/unit.h"
#include "platform/app_folders.h"
#include "platform/local_store.h"
#include "services/api_service.h"
#include "services/io_service.h"
#include "services/journal/fiscal_journal.h"
#include "services/nfce/certificate_store.h"
#include "services/settings.h"
#include "services/storage_service.h"
#include "support/coro.h"
#include "support/recording_navigation.h"
#include "support/store_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <cstdio>

using namespace balcor;
using namespace Qt::StringLiterals;

namespace {

void print(const QString &key, const QString &value)
{
    std::printf("%s=%s\n", qUtf8Printable(key), qUtf8Printable(value));
    std::fflush(stdout);
}

QString journalOf(qint64 sale)
{
    QStringList states;
    for (const FiscalOperation &op : FiscalJournal::ofSale(sale))
        states << FiscalOperation::kindName(op.kind) + u':' + FiscalOperation::stateName(op.state)
                        + (op.isNfce() ? u":"_s + QString::number(op.tpEmis) + u':'
                                           + op.invoiceNumber + u':' + op.accessKey + u':'
                                           + FiscalOperation::numberFateName(op.numberFate)
                                       : QString());
    return states.join(u',');
}

// Reports run on their own after a flow ends; a process that ends at once would cut them.
void waitForReports(qint64 sale)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
        const auto ops = FiscalJournal::ofSale(sale);
        const bool busy = std::any_of(ops.cbegin(), ops.cend(), [](const FiscalOperation &op) {
            return op.state == FiscalOperation::State::Authorised && op.reportAttempts == 0;
        });
        if (!busy) {
            // The row is written on the journal's thread before the flow that wrote it resumes
            // here: that flow is let take its next step (a crash point the matrix may be at).
            FiscalJournal::waitForWrites(5000);
            QTest::qWait(50);
            return;
        }
        QTest::qWait(50);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    AppFolders::setProgram(QDir::currentPath());
    const QStringList args = app.arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: fiscal_child STORE_DIR API_URL COMMAND [SALE]\n");
        return 2;
    }
    std::unique_ptr<LocalStore> store = test::openStore(args[1]);
    StorageService::install(store.get());
    Settings settings = Settings::defaults();
    settings.apiBaseUrl = QUrl(args[2]);
    const QString sefazUrl = qEnvironmentVariable("BALCOR_TEST_SEFAZ_URL");
    if (!sefazUrl.isEmpty()) {
        settings.fiscalDocument = Settings::FiscalDocument::Nfce;
        settings.sefazUrl = sefazUrl;
        settings.sefazCaFile = qEnvironmentVariable("BALCOR_TEST_SEFAZ_CA");
        settings.nfceAddress = u"AVENIDA IBIRAPUERA|2907|MOEMA|3550308|SAO PAULO|04029-200"_s;
        settings.nfceSerie = 3;
        // Short enough that the stand-in's late answer is given up on; a test that waits for it
        // to be given up on shortens it further.
        settings.sefazConnectTimeoutMs = 3000;
        const int deadline = qEnvironmentVariableIntValue("BALCOR_TEST_SEFAZ_DEADLINE_MS");
        settings.sefazDeadlineMs = deadline > 0 ? deadline : 4000;
    }
    Settings::setCurrent(settings);
    ApiService::setTransferTimeout(10000);
    const QString command = args[3];
    const qint64 sale = args.value(4).toLongLong();
    int status = 0;
    {
        test::RecordingNavigation nav;
        if (command == u"signin"_s) {
            const auto outcome
                    = test::run(ApiService::signin(u"demo@balcor.local"_s, u"balcor123"_s));
            status = outcome.ok() && outcome.value.value_or(false) ? 0 : 1;
            print(u"unit"_s, QString::number(store->get(QString(StoreKey::unitId)).asInt()));
            // What the test makes the stand-in's certificates and CSC from (demo data).
            const StoreValue unitValue = store->get(QString(StoreKey::unit));
            if (!unitValue.isNothing() && unitValue.asRecord<Unit>()) {
                const Unit &unit = *unitValue.asRecord<Unit>();
                print(u"cnpj"_s, unit.federalTaxId.value_or(QString()));
                print(u"csc"_s,
                      QString::number(unit.cscId.value_or(0)) + u':'
                              + unit.cscToken.value_or(QString()));
            }
            const QString a1 = qEnvironmentVariable("BALCOR_TEST_A1");
            if (!a1.isEmpty()) {
                QFile file(a1);
                if (!file.open(QIODevice::ReadOnly))
                    return 1;
                nfce::CertificateStore::install(*store, file.readAll(),
                                                qgetenv("BALCOR_TEST_A1_PASSWORD"));
            }
        } else if (command == u"emit"_s) {
            SalesController controller(nav);
            const auto fetched = test::run(ApiService::getSale(sale));
            if (!fetched.ok() || !*fetched.value)
                return 1;
            controller.selectedSale = *fetched.value;
            test::run(controller.emitNfe(controller.detailsRefresh()));
            waitForReports(sale);
        } else if (command == u"cancel"_s) {
            SalesController controller(nav);
            const auto fetched = test::run(ApiService::getSale(sale));
            if (!fetched.ok() || !*fetched.value)
                return 1;
            const SalePtr shown = *fetched.value;
            FiscalJournal::applyTo(*shown);
            test::run(controller.confirmCancellation(shown, u"Cliente desistiu da compra"_s));
            waitForReports(sale);
        } else if (command == u"reconcile"_s) {
            print(u"blocks-before"_s, FiscalJournal::blocksEmission(sale) ? u"1"_s : u"0"_s);
            test::run(FiscalJournal::reconcile(true));
            // The sale as the details dialog shows it now: cancelled or not, and its buttons.
            const auto fetched = test::run(ApiService::getSale(sale));
            if (fetched.ok() && *fetched.value) {
                SalesController controller(nav);
                // Its first fetch of the day's sales is let end: left in flight when the child
                // exits, the request and its coroutine are reported as leaks under ASan.
                for (int i = 0; controller.loading && i < 200; ++i)
                    QTest::qWait(50);
                const SalePtr shown = *fetched.value;
                FiscalJournal::applyTo(*shown);
                controller.selectedSale = shown;
                print(u"cancelled"_s, shown->canceledAt ? u"1"_s : u"0"_s);
                QStringList buttons;
                for (const SaleDetailsControl &control :
                     controller.saleDetailsButtons(controller.detailsRefresh()))
                    if (control.kind == SaleDetailsControl::Kind::Button)
                        buttons << control.label;
                print(u"buttons"_s, buttons.join(u','));
            }
            const QStringList archived
                    = QDir(IoService::_localPath())
                              .entryList({u"*sale_"_s + QString::number(sale) + u"_*"_s},
                                         QDir::Files, QDir::Name);
            print(u"archive"_s, archived.join(u','));
        } else {
            std::fprintf(stderr, "fiscal_child: unknown command\n");
            return 2;
        }
        for (const QString &notice : nav.notices())
            print(u"notice"_s, notice);
    }
    if (sale) {
        print(u"journal"_s, journalOf(sale));
        print(u"blocks"_s, FiscalJournal::blocksEmission(sale) ? u"1"_s : u"0"_s);
    }
    StorageService::install(nullptr);
    store.reset();
    return status;
}
