#include "app/balcor_emissor.h"
#include "app/date_picker_dialog.h"
#include "app/desktop_compositing.h"
#include "app/localisation.h"
#include "app/message_dialog.h"
#include "app/screens.h"
#include "app/startup.h"
#include "app/store_recovery.h"
#include "models/store_value.h"
#include "services/storage_service.h"
#include "support/store_fixture.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDialogButtonBox>
#include <QDir>
#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace balcor;

namespace {

Settings testSettings(const QString &storeDir)
{
    Settings s = Settings::defaults();
    s.storeDirectory = storeDir;
    // A port nobody listens on: the background check fails quietly, as offline shops see it.
    s.updateFeedUrl = QUrl(QStringLiteral("http://127.0.0.1:9/balcor/Zedarir/appcast.xml"));
    return s;
}

KeychainKeyProtector &keys()
{
    static KeychainKeyProtector k(20000);
    return k;
}

QList<BalcorEmissor *> shells()
{
    QList<BalcorEmissor *> found;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *s = qobject_cast<BalcorEmissor *>(w); s && s->isVisible())
            found << s;
    return found;
}

// Shows a message and notes when the wait for it ends; its arguments live in its own frame.
QCoro::Task<> awaitMessage(BalcorEmissor &shell, std::shared_ptr<bool> resumed)
{
    co_await shell.showMessage(QStringLiteral("Erro"), QStringLiteral("Sem conexão"),
                               QStringLiteral("Ok"));
    *resumed = true;
}

} // namespace

class TestShell : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void startsOnTheLoginScreen();
    void readsAStoreOfAnEarlierRun();
    void storeInUseStopsStartUp();
    void executableReportsAFailedStartUp();
    void unreadableStoreOffersAFreshStart();
    void qtTextsArePortuguese();
    void badFeedUrlOnlyTurnsUpdateChecksOff_data();
    void badFeedUrlOnlyTurnsUpdateChecksOff();
    void datePickerSitsBelowTheTopOfTheWindow();
    void messageDialogClosesByButtonOrOutsideClick_data();
    void messageDialogClosesByButtonOrOutsideClick();
    void messageStillOpenEndsItsFlowWithTheShell();
    void veilIsGreyWithoutACompositor();
    void navigationStacksScreens();
    void noticeShowsAtTheBottom();
};

void TestShell::initTestCase()
{
    // The machine may speak English; the program must not.
    installPortuguese(*qApp);
}

void TestShell::startsOnTheLoginScreen()
{
    QTemporaryDir dir;
    auto running = startUp(testSettings(dir.path()), keys(), &createScreen);
    QCOMPARE(shells().size(), 1);
    QCOMPARE(running->shell->windowTitle(), QStringLiteral("Balcor - Zedarir"));
    QCOMPARE(running->shell->screenCount(), 1);
    QCOMPARE(running->shell->currentScreen()->objectName(), QStringLiteral("loginScreen"));
    QCOMPARE(running->updates->checkInterval(), 3600);
    QCOMPARE(&StorageService::storage(), running->store.get());
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("balcor_emissor"))));
    running.reset();
    QVERIFY_THROWS_EXCEPTION(std::logic_error, StorageService::storage());
}

void TestShell::readsAStoreOfAnEarlierRun()
{
    QTemporaryDir dir;
    {
        auto store = test::openStore(dir.path());
        store->put(StoreKey::authToken, StoreValue::text(QStringLiteral("earlier-token")));
    }
    auto running = startUp(testSettings(dir.path()), keys(), &createScreen);
    QCOMPARE(StorageService::storage().get(StoreKey::authToken).asText(),
             QStringLiteral("earlier-token"));
    QCOMPARE(running->shell->currentScreen()->objectName(), QStringLiteral("loginScreen"));
}

void TestShell::storeInUseStopsStartUp()
{
    QTemporaryDir dir;
    auto first = startUp(testSettings(dir.path()), keys(), &createScreen);
    try {
        startUp(testSettings(dir.path()), keys(), &createScreen);
        QFAIL("a second start-up on the same store succeeded");
    } catch (const StoreError &e) {
        QCOMPARE(e.reason(), StoreError::Reason::InUse);
    }
    QCOMPARE(shells().size(), 1); // only the first window
}

void TestShell::executableReportsAFailedStartUp()
{
    QTemporaryDir dir;
    auto held = test::openStore(dir.path());
    QProcess app;
    app.setProcessChannelMode(QProcess::SeparateChannels);
    app.start(qEnvironmentVariable("BALCOR_BINARY_DIR") + QStringLiteral("/src/balcor-emissor"),
              {QStringLiteral("-platform"), QStringLiteral("offscreen"),
               QStringLiteral("--store-dir=") + dir.path(),
               QStringLiteral("--update-feed-url=http://127.0.0.1:9/appcast.xml")});
    QVERIFY(app.waitForFinished(60000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 2);
    QVERIFY2(app.readAllStandardError().contains("start-up failed"), "no diagnostic line");

    // An option with a bad value stops start-up too.
    app.start(qEnvironmentVariable("BALCOR_BINARY_DIR") + QStringLiteral("/src/balcor-emissor"),
              {QStringLiteral("-platform"), QStringLiteral("offscreen"),
               QStringLiteral("--api-url=ftp://example")});
    QVERIFY(app.waitForFinished(60000));
    QCOMPARE(app.exitCode(), 2);
    // A bad update feed does not: it only turns update checks off (the store, still held, stops
    // this start-up after the feed was dealt with).
    app.start(qEnvironmentVariable("BALCOR_BINARY_DIR") + QStringLiteral("/src/balcor-emissor"),
              {QStringLiteral("-platform"), QStringLiteral("offscreen"),
               QStringLiteral("--store-dir=") + dir.path(),
               QStringLiteral("--update-feed-url=ftp://updates.example/appcast.xml")});
    QVERIFY(app.waitForFinished(60000));
    const QByteArray err = app.readAllStandardError();
    QVERIFY2(err.contains("update checks are off"), err.constData());
    QVERIFY2(!err.contains("update-feed-url"), err.constData());
}

// A store that cannot be read (here: its key is gone from the keyring) does not lock the shop
// out: trying again asks again, starting afresh sets the file aside and opens the login screen
// on a new store, and giving up raises the error with the file untouched.
void TestShell::unreadableStoreOffersAFreshStart()
{
    struct ForgetfulKeys final : KeyProtector
    {
        QHash<QString, QByteArray> saved;
        // Copies of its own, in and out, as a real keyring keeps them.
        std::optional<QByteArray> readKey(const QString &id) override
        {
            if (!saved.contains(id))
                return std::nullopt;
            const QByteArray &key = saved[id];
            return QByteArray(key.constData(), key.size());
        }
        void writeKey(const QString &id, const QByteArray &key) override
        {
            saved.insert(id, QByteArray(key.constData(), key.size()));
        }
    } forgetful;
    QTemporaryDir dir;
    const Settings settings = testSettings(dir.path());
    {
        auto running = startUp(settings, forgetful, &createScreen);
        running->store->put(QStringLiteral("authToken"), StoreValue::text(QStringLiteral("tok")));
    }
    forgetful.saved.clear();
    const QString file = dir.filePath(storeName());

    QStringList asked;
    auto answers = QList<StoreRecovery> {StoreRecovery::Retry, StoreRecovery::Quit};
    auto ask = [&](const StoreError &e, const QString &storeFile) {
        asked << storeFile;
        [&] {
            QCOMPARE(e.reason(), StoreError::Reason::KeyUnavailable);
        }();
        return answers.takeFirst();
    };
    try {
        startUpOrRecover(settings, forgetful, &createScreen, ask);
        QFAIL("started without the store's key");
    } catch (const StoreError &e) {
        QCOMPARE(e.reason(), StoreError::Reason::KeyUnavailable);
    }
    QCOMPARE(asked, QStringList({file, file}));
    QVERIFY(QFile::exists(file));
    QVERIFY(shells().isEmpty());

    answers = {StoreRecovery::StartAfresh};
    auto running = startUpOrRecover(settings, forgetful, &createScreen, ask);
    QVERIFY(running);
    QCOMPARE(shells().size(), 1);
    QVERIFY(running->store->get(QStringLiteral("authToken")).isNothing());
    const QStringList aside
            = QDir(dir.path()).entryList({storeName() + QStringLiteral(".danificado-*")});
    QCOMPARE(aside.size(), 1);
}

void TestShell::qtTextsArePortuguese()
{
    // From the program itself: a Windows installation without Qt's translations folder is still
    // Portuguese.
    QVERIFY(QFile::exists(QStringLiteral(":/translations/qtbase_pt_BR.qm")));
    QWidget window;
    window.resize(1000, 700);
    DatePickerDialog picker(&window, QDate(2024, 3, 5), QDate(2017, 1, 1), QDate(2024, 12, 31));
    picker.show();
    auto *month = picker.calendar()->findChild<QToolButton *>(
            QStringLiteral("qt_calendar_monthbutton"));
    QVERIFY(month);
    QCOMPARE(month->text().toLower(), QStringLiteral("março"));
    QCOMPARE(QLocale().dayName(1, QLocale::LongFormat).toLower(), QStringLiteral("segunda-feira"));
    auto *buttons = picker.findChild<QDialogButtonBox *>();
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&')),
             QStringLiteral("Cancelar"));
}

void TestShell::badFeedUrlOnlyTurnsUpdateChecksOff_data()
{
    QTest::addColumn<QString>("feed");
    QTest::newRow("plain http to another machine") << "http://updates.example/appcast.xml";
    QTest::newRow("not a URL") << "::appcast";
    QTest::newRow("none") << "";
}

// The shop must open whatever the feed setting says; the diagnostic output says why there are no
// update checks.
void TestShell::badFeedUrlOnlyTurnsUpdateChecksOff()
{
    QFETCH(QString, feed);
    QTemporaryDir dir;
    Settings settings = testSettings(dir.path());
    settings.updateFeedUrl = QUrl(feed);
    static QStringList diagnostics;
    diagnostics.clear();
    const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &,
                                        const QString &text) { diagnostics << text; });
    auto running = startUp(settings, keys(), &createScreen);
    qInstallMessageHandler(previous);
    QVERIFY(running);
    QCOMPARE(running->shell->currentScreen()->objectName(), QStringLiteral("loginScreen"));
    QCOMPARE(running->updates->checkInterval(), 0); // no hourly checks
    QVERIFY2(diagnostics.join(u'\n').contains(QStringLiteral("update checks are off")),
             qPrintable(diagnostics.join(u'\n')));
}

void TestShell::datePickerSitsBelowTheTopOfTheWindow()
{
    QWidget window;
    window.setGeometry(100, 80, 1200, 800);
    window.show();
    DatePickerDialog picker(&window, QDate(2024, 3, 5), QDate(2017, 1, 1), QDate(2024, 12, 31));
    picker.show();
    QCOMPARE(picker.size(), QSize(700, 450));
    const QPoint top = window.mapToGlobal(QPoint(0, 0));
    QCOMPARE(picker.pos(), QPoint(top.x() + (1200 - 700) / 2, top.y() + 50));
    QCOMPARE(picker.calendar()->minimumDate(), QDate(2017, 1, 1));
    QCOMPARE(picker.selectedDate(), QDate(2024, 3, 5));
}

void TestShell::messageDialogClosesByButtonOrOutsideClick_data()
{
    QTest::addColumn<bool>("outside");
    QTest::newRow("button") << false;
    QTest::newRow("click outside") << true;
}

void TestShell::messageDialogClosesByButtonOrOutsideClick()
{
    QFETCH(bool, outside);
    BalcorEmissor shell(&createScreen);
    shell.show();
    bool closed = false;
    auto run = [&]() -> QCoro::Task<> {
        co_await shell.showMessage(QStringLiteral("Erro"), QStringLiteral("Login inválido"),
                                   QStringLiteral("Ok"));
        closed = true;
    };
    auto task = run();
    MessageDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = shell.findChild<MessageDialog *>()) && dialog->isVisible());
    QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("messageTitle"))->text(),
             QStringLiteral("Erro"));
    QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("messageTitle"))->alignment()
                     & Qt::AlignHCenter,
             Qt::AlignHCenter);
    QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("messageText"))->text(),
             QStringLiteral("Login inválido"));
    // A click on the card itself does not close it.
    QTest::mouseClick(dialog, Qt::LeftButton, {},
                      dialog->findChild<QLabel *>(QStringLiteral("messageText"))
                              ->mapTo(dialog, QPoint(2, 2)));
    QVERIFY(!closed);
    if (outside)
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    else
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("messageButton")),
                          Qt::LeftButton);
    QTRY_VERIFY(closed);
}

// A message still open when the shell goes (the program or a test ends) ends the flow that waited
// for it while the shell is being destroyed, as if closed, never later from the event loop, when
// that flow's page and shell are freed.
void TestShell::messageStillOpenEndsItsFlowWithTheShell()
{
    auto resumed = std::make_shared<bool>(false);
    {
        BalcorEmissor shell(&createScreen);
        shell.show();
        awaitMessage(shell, resumed);
        QTRY_VERIFY(shell.findChild<MessageDialog *>());
        QVERIFY(!*resumed);
    }
    QVERIFY(*resumed);
    QTest::qWait(100); // nothing of it is left queued
}

// Offscreen, like X11 without a compositor, blends no translucent window: the dialog must
// paint the window beneath it, veiled, or the whole screen shows black around the card.
void TestShell::veilIsGreyWithoutACompositor()
{
    if (desktopComposites())
        QSKIP("this desktop composes translucent windows (Windows 8 and later always do): the "
              "veil is see-through");
    BalcorEmissor shell(&createScreen);
    shell.resize(1024, 700);
    shell.show();
    QVERIFY(QTest::qWaitForWindowExposed(&shell));
    auto task = shell.showMessage(QStringLiteral("Erro"), QStringLiteral("Login inválido"),
                                  QStringLiteral("Ok"));
    MessageDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = shell.findChild<MessageDialog *>()) && dialog->isVisible());
    QVERIFY(!dialog->seeThrough());

    // The login screen's grey (#EEEEEE) under the veil, opaque: what the screen shows.
    const QImage beneath = shell.grab().toImage();
    const QImage shown = dialog->grab().toImage();
    const QPoint corner(8, 8);
    const QColor under = beneath.pixelColor(corner);
    const QColor veiled = shown.pixelColor(corner);
    QCOMPARE(veiled.alpha(), 255);
    const qreal keep = 1.0 - OverlayDialog::veilColor().alphaF();
    QVERIFY2(qAbs(veiled.red() - under.red() * keep) <= 2, qPrintable(veiled.name()));
    QVERIFY2(veiled.red() > 100 && veiled.red() == veiled.green() && veiled.red() == veiled.blue(),
             qPrintable(veiled.name()));
    // The card stays white.
    const QImage card
            = dialog->findChild<QFrame *>(QStringLiteral("messageCard"))->grab().toImage();
    QCOMPARE(card.pixelColor(card.width() / 2, 4), QColor(Qt::white));
    dialog->accept();
}

void TestShell::navigationStacksScreens()
{
    BalcorEmissor shell(&createScreen);
    shell.push(Screen::ForgetPassword);
    QCOMPARE(shell.screenCount(), 2);
    QCOMPARE(shell.currentScreen()->objectName(), QStringLiteral("forgetPasswordScreen"));
    shell.back();
    QCOMPARE(shell.currentScreen()->objectName(), QStringLiteral("loginScreen"));
    shell.back(); // never below the first screen
    QCOMPARE(shell.screenCount(), 1);
    shell.push(Screen::ForgetPassword);
    shell.replaceAll(Screen::Sales);
    QCOMPARE(shell.screenCount(), 1);
    QCOMPARE(shell.currentScreen()->objectName(), QStringLiteral("salesScreen"));
}

void TestShell::noticeShowsAtTheBottom()
{
    BalcorEmissor shell(&createScreen);
    shell.resize(1200, 800);
    shell.show();
    shell.showNotice(QStringLiteral("Cupom impresso com sucesso."));
    QCOMPARE(shell.noticeText(), QStringLiteral("Cupom impresso com sucesso."));
    auto *notice = shell.findChild<QLabel *>(QStringLiteral("notice"));
    QVERIFY(notice->geometry().bottom() > 800 - 60);
}

QTEST_MAIN(TestShell)
#include "test_shell.moc"
