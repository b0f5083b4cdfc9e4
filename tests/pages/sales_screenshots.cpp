// Pictures of the sales screens for visual review, taken from the real program: start-up, the
// login screen typed into and submitted, then the sales screen and the details dialog driven
// through their widgets against the back-office simulator with its demo data.
//   Xvfb :95 -screen 0 1280x800x24 &
//   DISPLAY=:95 dbus-run-session -- sh -c 'echo -n ci | gnome-keyring-daemon --unlock
//       --components=secrets >/dev/null; sales_screenshots OUTDIR'   (one line)
// Writes OUTDIR/sales-loading.png, sales-full.png, sales-filtered.png, sales-date-picker.png,
// sales-empty.png, sales-error.png, fiscal-panel-sat.png, sale-details.png, and for the fiscal
// actions (run in a folder whose dlls/ holds the SAT emulator, which stands for the program's
// folder here) sale-emit.png,
// sale-emitted-notice.png, sale-details-emitted.png, cancel-dialog.png, cancel-refused.png and
// sale-details-cancelled.png; and for the NFC-e against the state's stand-in nfce-waiting.png and
// nfce-contingency-notice.png.
#include "app/balcor_emissor.h"
#include "app/date_picker_dialog.h"
#include "app/localisation.h"
#include "app/screens.h"
#include "app/startup.h"
#include "backoffice_server.h"
#include "controllers/fiscal_panel_controller.h"
#include "controllers/sales_controller.h"
#include "controllers/sefaz_stand_in.h"
#include "demo_data.h"
#include "models/store_value.h"
#include "models/unit.h"
#include "pages/sales/sales_page.h"
#include "platform/app_folders.h"
#include "platform/key_protector.h"
#include "platform/local_store.h"
#include "services/journal/fiscal_journal.h"
#include "services/nfce/certificate_store.h"
#include "services/settings.h"
#include "services/storage_service.h"
#include "widgets/cancel_dialog.h"
#include "widgets/fiscal_panel_dialog.h"
#include "widgets/sale_details_dialog.h"
#include "widgets/sales_data_table.h"
#include "widgets/solvanta_submit_button.h"
#include "widgets/solvanta_text_form_field.h"
#include "widgets/theme.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <cstdio>

using namespace balcor;

namespace {

QDir g_out;
bool g_ok = true;

void fail(const char *what)
{
    std::fprintf(stderr, "sales_screenshots: %s\n", what);
    g_ok = false;
}

bool waitFor(const std::function<bool()> &condition, const char *what)
{
    if (QTest::qWaitFor(condition, 20000))
        return true;
    fail(what);
    return false;
}

// The window with its open dialogs drawn over it, as the user sees it.
void save(BalcorEmissor &shell, const QString &name, QWidget *over = nullptr)
{
    QTest::qWait(300); // spinners turn, layouts settle
    QPixmap shot = shell.grab();
    if (over) {
        QPainter p(&shot);
        const QPoint at = over->mapToGlobal(QPoint(0, 0)) - shell.mapToGlobal(QPoint(0, 0));
        over->render(&p, at, QRegion(), QWidget::DrawChildren);
    }
    const QString path = g_out.filePath(name);
    if (!shot.save(path))
        fail("cannot write a picture");
    std::printf("%s\n", qUtf8Printable(path));
}

template<class T>
T *find(BalcorEmissor &shell, const char *name)
{
    return shell.currentScreen()->findChild<T *>(QString::fromLatin1(name));
}

// The cancellation of the dialog on show: first refused by the device (its code and message on
// the dialog), then accepted.
void cancelRefusedThenDone(BalcorEmissor &shell, QDialog &dialog)
{
    QTemporaryDir dir;
    const QString conf = dir.filePath(QStringLiteral("sat-emulator.conf"));
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly) || file.write("fault = error:07002\n") < 0) {
        fail("cannot write the emulator's configuration");
        return;
    }
    file.close();
    qputenv("BALCOR_SAT_EMULATOR_CONFIG", QFile::encodeName(conf));
    auto *confirm = dialog.findChild<QPushButton *>(QStringLiteral("confirmCancelButton"));
    QTest::mouseClick(confirm, Qt::LeftButton);
    if (waitFor([&] { return shell.noticeText().contains(QStringLiteral("07002")); },
                "the refusal was not told"))
        save(shell, QStringLiteral("cancel-refused.png"), &dialog);
    qunsetenv("BALCOR_SAT_EMULATOR_CONFIG");
    waitFor([&] { return confirm->isEnabled(); }, "the dialog did not come back");
    QTest::mouseClick(confirm, Qt::LeftButton);
    if (waitFor([&] { return shell.noticeText() == QStringLiteral("Cupom cancelado."); },
                "the cancellation was not told"))
        waitFor([&] { return shell.cancelDialog() == nullptr; }, "the dialog did not close");
}

#ifdef SEFAZ_SIM_EXE
// The NFC-e of the counter against the state's stand-in: the wait for the state, the DANFE of a
// cancelled note, and a note issued in contingency.
void nfcePictures(BalcorEmissor &shell, SalesPage &page, sim::BackofficeServer &server)
{
    Q_UNUSED(server);
    const StoreValue unitValue = StorageService::storage().get(QString(StoreKey::unit));
    if (unitValue.isNothing()) {
        fail("no unit for the NFC-e");
        return;
    }
    const Unit unit = *unitValue.asRecord<Unit>();
    const QString cnpj = unit.federalTaxId.value_or(QString()).remove(
            QRegularExpression(QStringLiteral("\\D")));
    const QByteArray password = "senha-do-a1";
    QTemporaryDir certificates;
    QTemporaryDir state;
    if (!test::SefazStandIn::makeCertificates(QStringLiteral(SEFAZ_SIM_EXE), certificates.path(),
                                              cnpj, password)) {
        fail("the stand-in's certificates were not made");
        return;
    }
    QFile pfx(certificates.filePath(QStringLiteral("a1.pfx")));
    if (!pfx.open(QIODevice::ReadOnly)) {
        fail("no A1 file");
        return;
    }
    nfce::CertificateStore::install(StorageService::storage(), pfx.readAll(), password);
    test::SefazStandIn sefaz(QStringLiteral(SEFAZ_SIM_EXE), certificates.path(), state.path());
    QStringList options {QStringLiteral("--falha"), QStringLiteral("NFeAutorizacao4:lento"),
                         QStringLiteral("--lento-ms"), QStringLiteral("2600")};
    if (test::SefazStandIn::checksCsc(QStringLiteral(SEFAZ_SIM_EXE)))
        options << QStringLiteral("--csc")
                << cnpj + u':' + QString::number(unit.cscId.value_or(0)) + u':'
                        + unit.cscToken.value_or(QString());
    QUrl url;
    try {
        url = sefaz.start(options);
    } catch (const std::exception &e) {
        fail(e.what());
        return;
    }
    Settings settings = Settings::current();
    settings.fiscalDocument = Settings::FiscalDocument::Nfce;
    settings.nfceAddress
            = QStringLiteral("AVENIDA IBIRAPUERA|2907|MOEMA|3550308|SAO PAULO|04029-200");
    settings.sefazCaFile = certificates.filePath(QStringLiteral("ca.pem"));
    settings.sefazUrl = url.toString();
    settings.sefazConnectTimeoutMs = 3000;
    settings.sefazDeadlineMs = 15000;
    Settings::setCurrent(settings);

    // Product sales of the day still to be emitted, one for each picture.
    QList<qint64> fresh;
    for (const SalePtr &sale : page.controller().sales)
        if (sale && sale->id && sale->hasProducts() && !sale->accessKey
            && sale->status == QStringLiteral("DONE") && !sale->canceledAt
            && !FiscalJournal::blocksEmission(*sale->id))
            fresh << *sale->id;
    if (fresh.size() < 2) {
        fail("not two product sales left to emit as NFC-e on this day");
        return;
    }
    const auto openDetails = [&](qint64 id) {
        page.controller().saleDetails(id);
        return waitFor([&] { return shell.saleDetailsDialog() != nullptr; },
                       "the details dialog did not open");
    };
    const auto press = [&](const char *name) {
        QPushButton *button = shell.saleDetailsDialog()
                ? shell.saleDetailsDialog()->findChild<QPushButton *>(QString::fromLatin1(name))
                : nullptr;
        if (button)
            QTest::mouseClick(button, Qt::LeftButton);
        else
            fail("a button of the details dialog is missing");
        return button != nullptr;
    };

    // Emitted while the state takes its time, then cancelled, then its DANFE printed.
    if (openDetails(fresh[0]) && press("emitCfeButton")) {
        if (waitFor(
                    [&] {
                        SaleDetailsDialog *d = shell.saleDetailsDialog();
                        auto *wait = d ? d->findChild<QLabel *>(QStringLiteral("stateWaitLabel"))
                                       : nullptr;
                        return wait && wait->text().endsWith(QStringLiteral("(1 s)"));
                    },
                    "the wait for the state was not shown"))
            save(shell, QStringLiteral("nfce-waiting.png"), shell.saleDetailsDialog());
        waitFor([&] { return !page.controller().emitting && !shell.saleDetailsDialog(); },
                "the NFC-e emission did not end");
        QTest::qWait(500);
        if (openDetails(fresh[0]) && press("cancelCfeButton")) {
            QDialog *dialog = nullptr;
            if (waitFor([&] { return (dialog = shell.cancelDialog()) != nullptr; },
                        "the cancellation dialog did not open")) {
                QTest::keyClicks(
                        dialog->findChild<QPlainTextEdit *>(QStringLiteral("cancelReasonField")),
                        QStringLiteral("Cliente desistiu da compra"));
                QTest::mouseClick(
                        dialog->findChild<QPushButton *>(QStringLiteral("confirmCancelButton")),
                        Qt::LeftButton);
                waitFor([&] { return shell.cancelDialog() == nullptr; },
                        "the NFC-e was not cancelled");
                press("printCfeButton");
                waitFor(
                        [&] {
                            return shell.noticeText().startsWith(QStringLiteral("Cupom Fiscal"))
                                    || shell.noticeText().startsWith(QStringLiteral("Erro"));
                        },
                        "the cancelled DANFE was not printed");
            }
        }
        shell.closeSaleDetails();
        waitFor([&] { return shell.saleDetailsDialog() == nullptr; },
                "the details dialog did not close");
    }

    // The state out of reach: the note goes out in contingency and the clerk is told so.
    sefaz.stop();
    if (openDetails(fresh[1]) && press("emitCfeButton")) {
        if (waitFor([&] { return shell.noticeText().startsWith(QStringLiteral("NFC-e emitida")); },
                    "the contingency was not told"))
            save(shell, QStringLiteral("nfce-contingency-notice.png"));
    }
    shell.closeSaleDetails();
}
#endif

void choose(QComboBox *box, int index)
{
    box->showPopup();
    QAbstractItemView *list = box->view();
    if (!QTest::qWaitFor([&] { return list->isVisible(); }))
        fail("a drop-down did not open");
    list->setCurrentIndex(list->model()->index(index, box->modelColumn()));
    QTest::keyClick(list, Qt::Key_Return);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Balcor Emissor"));
    installPortuguese(app);
    theme::apply(app);
    if (argc < 2) {
        std::fprintf(stderr, "uso: sales_screenshots PASTA\n");
        return 64;
    }
    g_out.setPath(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(g_out.path());
    // This picture-taker is not installed like the program: the counter laid out in the working
    // folder (the SAT emulator in its dlls/) stands for the program's folder.
    AppFolders::setProgram(QDir::currentPath());

    sim::BackofficeServer server;
    if (!server.listen()) {
        fail("the simulator could not listen");
        return 1;
    }
    QTemporaryDir storeDir;
    Settings settings = Settings::defaults();
    settings.apiBaseUrl = server.baseUrl();
    settings.storeDirectory = storeDir.path();
    settings.updateFeedUrl = QUrl(QStringLiteral("http://127.0.0.1:9/appcast.xml"));
    Settings::setCurrent(settings);
    KeychainKeyProtector keys(20000);
    std::unique_ptr<RunningApp> running;
    try {
        running = startUp(settings, keys, &createScreen);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sales_screenshots: start-up failed: %s\n", e.what());
        return 1;
    }
    BalcorEmissor &shell = *running->shell;
    shell.resize(1280, 800);
    QApplication::setActiveWindow(&shell);
    if (!QTest::qWaitForWindowExposed(&shell))
        fail("the window did not show");

    // Sign in as the demo user; the first list arrives slowly so that the loading view shows.
    server.setFault(sim::Endpoint::Sales, sim::Fault::delay(2500).once());
    // Typed as a user types: the form reads what is edited, not what a program sets.
    QLineEdit *user = find<SolvantaTextFormField>(shell, "userField")->lineEdit();
    user->clear();
    QTest::keyClicks(user, QString::fromLatin1(sim::DemoEmail));
    QTest::keyClicks(find<SolvantaTextFormField>(shell, "passwordField")->lineEdit(),
                     QString::fromLatin1(sim::DemoPassword));
    QTest::mouseClick(find<SolvantaSubmitButton>(shell, "submitButton"), Qt::LeftButton);
    if (!waitFor([&] { return qobject_cast<SalesPage *>(shell.currentScreen()) != nullptr; },
                 "the sales screen did not open"))
        return 1;
    auto *page = qobject_cast<SalesPage *>(shell.currentScreen());
    save(shell, QStringLiteral("sales-loading.png"));

    waitFor([&] { return !page->controller().loading; }, "the sales did not load");
    save(shell, QStringLiteral("sales-full.png"));

    // A professional and an operator chosen, and the second page.
    choose(find<QComboBox>(shell, "professionalFilter"), 2);
    waitFor([&] { return !page->controller().loading; }, "the filtered sales did not load");
    choose(find<QComboBox>(shell, "operatorFilter"), 0);
    waitFor([&] { return !page->controller().loading; }, "the filtered sales did not load");
    choose(find<QComboBox>(shell, "professionalFilter"), 0);
    waitFor([&] { return !page->controller().loading; }, "the sales did not load again");
    if (auto *table = find<SalesDataTable>(shell, "salesTable"))
        QTest::mouseClick(table->findChild<QToolButton *>(QStringLiteral("nextPageButton")),
                          Qt::LeftButton);
    save(shell, QStringLiteral("sales-filtered.png"));

    // The details of an emitted sale of the page on show, one that sold more than one of
    // something when there is one (its items total counts the quantities), or else of its first
    // sale.
    if (auto *table = find<SalesDataTable>(shell, "salesTable")) {
        // Best first: emitted and several of a kind, several of a kind, emitted, any.
        QToolButton *choice[4] = {};
        const auto buttons
                = table->findChildren<QToolButton *>(QStringLiteral("saleDetailsButton"));
        const auto severalOfAKind = [](const sim::Json &sale) {
            for (const sim::Json &item : sale.value("sale_items", sim::Json::array())) {
                const QString qty = QString::fromStdString(item.value("qty", std::string()));
                if (qty.toDouble() > 1)
                    return true;
            }
            return false;
        };
        for (QToolButton *b : buttons) {
            const auto json = server.sale(b->property("saleId").toLongLong());
            if (!json.is_object())
                continue;
            const bool emitted = json.value("access_key", sim::Json()).is_string();
            const bool several = severalOfAKind(json);
            const int rank = emitted && several ? 0 : several ? 1 : emitted ? 2 : 3;
            if (!choice[rank])
                choice[rank] = b;
        }
        QToolButton *target = nullptr;
        for (QToolButton *b : choice)
            if (!target)
                target = b;
        if (target) {
            QTest::mouseClick(target, Qt::LeftButton);
            if (waitFor([&] { return shell.saleDetailsDialog() != nullptr; },
                        "the details dialog did not open")) {
                save(shell, QStringLiteral("sale-details.png"), shell.saleDetailsDialog());
                QTest::mouseClick(shell.saleDetailsDialog()->findChild<QPushButton *>(
                                          QStringLiteral("closeButton")),
                                  Qt::LeftButton);
                waitFor([&] { return shell.saleDetailsDialog() == nullptr; },
                        "the details dialog did not close");
            }
        }
    } else {
        fail("no sales table");
    }

    // The fiscal actions on a product sale not yet emitted: "Emitir Cupom", the sale once
    // emitted (and its receipt printed, when a print queue is there), the cancellation dialog.
    // Needs the SAT emulator where the library path rule looks (the working folder's dlls/).
    SalePtr fresh;
    for (const SalePtr &sale : page->controller().sales) {
        if (sale && sale->id && sale->hasProducts() && !sale->accessKey
            && sale->status == QStringLiteral("DONE")) {
            fresh = sale;
            break;
        }
    }
    if (!fresh) {
        fail("no product sale left to emit on this day");
    } else {
        const qint64 id = *fresh->id;
        auto openDetails = [&] {
            page->controller().saleDetails(id);
            return waitFor([&] { return shell.saleDetailsDialog() != nullptr; },
                           "the details dialog did not open");
        };
        if (openDetails()) {
            save(shell, QStringLiteral("sale-emit.png"), shell.saleDetailsDialog());
            if (auto *emit = shell.saleDetailsDialog()->findChild<QPushButton *>(
                        QStringLiteral("emitCfeButton")))
                QTest::mouseClick(emit, Qt::LeftButton);
            waitFor([&] { return !page->controller().emitting && !shell.saleDetailsDialog(); },
                    "the emission did not end");
            QTest::qWait(300);
            save(shell, QStringLiteral("sale-emitted-notice.png"));
            QTest::qWait(200);
        }
        if (openDetails()) {
            save(shell, QStringLiteral("sale-details-emitted.png"), shell.saleDetailsDialog());
            if (auto *cancel = shell.saleDetailsDialog()->findChild<QPushButton *>(
                        QStringLiteral("cancelCfeButton"))) {
                QTest::mouseClick(cancel, Qt::LeftButton);
                QDialog *dialog = nullptr;
                if (waitFor(
                            [&] {
                                return (dialog = shell.findChild<QDialog *>(
                                                QStringLiteral("cancelDialog")))
                                        && dialog->isVisible();
                            },
                            "the cancellation dialog did not open")) {
                    if (auto *field
                        = dialog->findChild<QPlainTextEdit *>(QStringLiteral("cancelReasonField")))
                        QTest::keyClicks(field, QStringLiteral("Cliente desistiu"));
                    save(shell, QStringLiteral("cancel-dialog.png"), dialog);
                    cancelRefusedThenDone(shell, *dialog);
                }
            }
            // The cancelled sale's receipt, from the details dialog the cancellation left open.
            if (shell.saleDetailsDialog()) {
                save(shell, QStringLiteral("sale-details-cancelled.png"),
                     shell.saleDetailsDialog());
                if (auto *print = shell.saleDetailsDialog()->findChild<QPushButton *>(
                            QStringLiteral("printCfeButton")))
                    QTest::mouseClick(print, Qt::LeftButton);
                waitFor(
                        [&] {
                            return shell.noticeText().startsWith(QStringLiteral("Cupom Fiscal"))
                                    || shell.noticeText().startsWith(QStringLiteral("Erro"));
                        },
                        "the cancelled receipt was not printed");
            }
            shell.closeSaleDetails();
            waitFor([&] { return shell.saleDetailsDialog() == nullptr; },
                    "the details dialog did not close");
        }
    }

#ifdef SEFAZ_SIM_EXE
    nfcePictures(shell, *page, server);
#endif

    // A day without sales, picked in the calendar.
    QTest::mouseClick(find<QPushButton>(shell, "dateBox"), Qt::LeftButton);
    DatePickerDialog *picker = nullptr;
    if (waitFor(
                [&] {
                    return (picker = shell.findChild<DatePickerDialog *>()) && picker->isVisible();
                },
                "the date picker did not open")) {
        picker->calendar()->setSelectedDate(QDate(2017, 1, 2));
        save(shell, QStringLiteral("sales-date-picker.png"), picker);
        QTest::mouseClick(picker->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
        waitFor([&] { return !page->controller().loading; }, "the empty day did not load");
        save(shell, QStringLiteral("sales-empty.png"));
    }

    // The back office failing: the table's place says so, with the way to try again (once the
    // notice of the receipt printed before has gone).
    waitFor([&] { return shell.noticeText().isEmpty(); }, "the notice stayed");
    server.setFault(sim::Endpoint::Sales, sim::Fault::html(502));
    choose(find<QComboBox>(shell, "operatorFilter"), 0);
    waitFor([&] { return !page->controller().loading; }, "the failed fetch did not end");
    waitFor([&] { return !page->controller().salesError.isEmpty(); }, "no error state");
    save(shell, QStringLiteral("sales-error.png"));
    server.clearFaults();

    // The fiscal panel of this PC, which emits CF-e: the SAT device's section. The panel is a
    // modal dialog of its own; it is photographed and closed from inside its event loop.
    Settings satCounter = Settings::current();
    satCounter.fiscalDocument = Settings::FiscalDocument::Sat;
    Settings::setCurrent(satCounter);
    QTimer::singleShot(0, &shell, [&] {
        FiscalPanelDialog *panel = nullptr;
        if (!waitFor([&] { return (panel = shell.findChild<FiscalPanelDialog *>()) != nullptr; },
                     "the fiscal panel did not open"))
            return;
        waitFor([&] { return panel->isVisible() && !panel->controller().queryingSat; },
                "the SAT did not answer");
        QTest::qWait(300);
        if (!panel->grab().save(g_out.filePath(QStringLiteral("fiscal-panel-sat.png"))))
            fail("cannot write a picture");
        std::printf("%s\n", qUtf8Printable(g_out.filePath(QStringLiteral("fiscal-panel-sat.png"))));
        panel->accept();
    });
    QTest::mouseClick(find<QPushButton>(shell, "fiscalPanelButton"), Qt::LeftButton);

    running.reset();
    return g_ok ? 0 : 1;
}
