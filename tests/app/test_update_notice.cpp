// The update notice: the feed's texts shown as typed, the download page the only thing a click
// can open, one notice at a time and none over a dialog in progress.

#include "app/update_notice.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace balcor;

namespace {

UpdateInfo release(const QString &version, const QString &notes, const QUrl &page)
{
    UpdateInfo info;
    info.version = version;
    info.displayVersion = version;
    info.notes = notes;
    info.downloadPage = page;
    return info;
}

QStringList buttonTexts(QMessageBox *box)
{
    QStringList texts;
    for (QAbstractButton *b : box->buttons())
        texts << b->text();
    return texts;
}

const QString kOpen = QStringLiteral("Abrir página de download");

} // namespace

class TestUpdateNotice : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void feedTextsShowAsText_data();
    void feedTextsShowAsText();
    void onlyAnHttpsPageCanBeOpened_data();
    void onlyAnHttpsPageCanBeOpened();
    void oneNoticeAtATimeAndNeverOverADialog();
};

void TestUpdateNotice::feedTextsShowAsText_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("shownNotes");
    QTest::newRow("link in the notes") << "2.0"
                                       << "Baixe <a href=\"file://host/share/x.exe\">aqui</a>."
                                       << "Baixe aqui.";
    QTest::newRow("custom scheme link and image")
            << "2.0"
            << "<p>Novidades<img src=\"file://host/share/a.png\"></p>"
               "<a href=\"ms-settings:privacy\">ajustes</a>"
            << QString::fromUtf8("Novidades\xEF\xBF\xBC\najustes"); // the image's placeholder
    QTest::newRow("markup in the version")
            << "<a href=\"file://host/share/x.exe\">2.0</a><img src=\"file://h/s/a.png\">"
            << "Correções." << QString::fromUtf8("Correções.");
    QTest::newRow("plain notes stay as written") << "2.0"
                                                 << "Linha 1\n  Linha 2 < 3"
                                                 << "Linha 1\n  Linha 2 < 3";
}

void TestUpdateNotice::feedTextsShowAsText()
{
    QFETCH(QString, version);
    QFETCH(QString, notes);
    QFETCH(QString, shownNotes);
    QWidget window;
    window.resize(800, 600);
    window.show();
    UpdateNotice notice(&window);
    notice.offer(release(version, notes, QUrl(QStringLiteral("https://balcor.example/d"))));
    QMessageBox *box = notice.current();
    QVERIFY(box);
    QTRY_VERIFY(box->isVisible());
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QVERIFY(box->text().contains(version)); // the version exactly as the feed wrote it
    QCOMPARE(box->informativeText(), shownNotes);
    for (QLabel *label : box->findChildren<QLabel *>()) {
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(!label->openExternalLinks());
        QVERIFY(!(label->textInteractionFlags() & Qt::LinksAccessibleByMouse));
    }
    box->close();
}

void TestUpdateNotice::onlyAnHttpsPageCanBeOpened_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("offered");
    QTest::newRow("https") << "https://balcor.example/download" << true;
    QTest::newRow("file share") << "file://host/share/setup.exe" << false;
    QTest::newRow("custom scheme") << "ms-settings:privacy" << false;
    QTest::newRow("plain http") << "http://balcor.example/download" << false;
    QTest::newRow("http to this machine") << "http://127.0.0.1:8080/download" << false;
}

void TestUpdateNotice::onlyAnHttpsPageCanBeOpened()
{
    QFETCH(QString, page);
    QFETCH(bool, offered);
    QWidget window;
    window.show();
    UpdateNotice notice(&window);
    notice.offer(release(QStringLiteral("2.0"), QString(), QUrl(page)));
    QVERIFY(notice.current());
    QCOMPARE(buttonTexts(notice.current()).contains(kOpen), offered);
    QVERIFY(buttonTexts(notice.current()).contains(QStringLiteral("Agora não")));
    notice.current()->close();
}

void TestUpdateNotice::oneNoticeAtATimeAndNeverOverADialog()
{
    QWidget window;
    window.resize(800, 600);
    window.show();
    UpdateNotice notice(&window);
    const auto boxes = [&] {
        return window.findChildren<QMessageBox *>().size();
    };

    // Hourly checks while nobody answers the first notice add nothing.
    notice.offer(release(QStringLiteral("2.0"), QString(), QUrl()));
    notice.offer(release(QStringLiteral("2.1"), QString(), QUrl()));
    QTRY_VERIFY(notice.current() && notice.current()->isVisible());
    QCOMPARE(boxes(), 1);
    notice.current()->close();
    QTRY_COMPARE(boxes(), 0); // deleted on close

    // A dialog in progress (an emission, a cancellation) keeps the notice waiting.
    QDialog fiscal(&window);
    fiscal.setModal(true);
    fiscal.open();
    QTRY_COMPARE(QApplication::activeModalWidget(), &fiscal);
    notice.offer(release(QStringLiteral("2.2"), QString(), QUrl()));
    QTest::qWait(1200);
    QVERIFY(!notice.current());
    QCOMPARE(boxes(), 0);
    fiscal.accept();
    QTRY_VERIFY(notice.current() && notice.current()->isVisible());
    QVERIFY(notice.current()->text().contains(QStringLiteral("2.2")));
    notice.current()->close();
}

QTEST_MAIN(TestUpdateNotice)
#include "test_update_notice.moc"
