#include "app/update_notice.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocumentFragment>

namespace balcor {

namespace {

// Longest feed text shown; a release's notes are a few lines.
constexpr qsizetype kMaxShownChars = 2000;

QString bounded(QString text)
{
    if (text.size() > kMaxShownChars)
        text = text.left(kMaxShownChars) + QStringLiteral("…");
    return text;
}

} // namespace

UpdateNotice::UpdateNotice(QWidget *window)
    : QObject(window)
    , m_window(window)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(500);
    connect(&m_retry, &QTimer::timeout, this, &UpdateNotice::showWhenFree);
}

QString UpdateNotice::plainNotes(const QString &notes)
{
    if (!Qt::mightBeRichText(notes))
        return notes;
    // Parsing HTML into a fragment loads no resource: an <img> is only a name until painted.
    return QTextDocumentFragment::fromHtml(notes).toPlainText().trimmed();
}

void UpdateNotice::offer(const UpdateInfo &info)
{
    if (m_box)
        return; // the notice on screen already says there is a newer release
    m_waiting = info;
    showWhenFree();
}

void UpdateNotice::showWhenFree()
{
    if (!m_waiting || !m_window || m_box)
        return;
    // A dialog of the program is open (emission, cancellation, a message): its flow comes
    // first, and a notice over it could take the click meant for it.
    if (QApplication::activeModalWidget()) {
        m_retry.start();
        return;
    }
    const UpdateInfo info = *std::exchange(m_waiting, std::nullopt);

    auto *box = new QMessageBox(m_window);
    m_box = box;
    box->setObjectName(QStringLiteral("updateDialog"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(QStringLiteral("Atualização disponível"));
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("A versão %1 do Balcor Emissor está disponível.%2")
                         .arg(bounded(info.displayVersion),
                              info.critical ? QStringLiteral(" Esta é uma atualização importante.")
                                            : QString()));
    const QString notes = bounded(plainNotes(info.notes));
    if (!notes.isEmpty())
        box->setInformativeText(notes);
    // QMessageBox guesses the format of its informative text and lets its links open: every
    // label shows exactly the characters it was given, and opens nothing.
    for (QLabel *label : box->findChildren<QLabel *>()) {
        label->setTextFormat(Qt::PlainText);
        label->setOpenExternalLinks(false);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    QPushButton *open = nullptr;
    // Only an https page can be opened: a feed cannot make a click run a file:// or a
    // custom-scheme link.
    const QUrl page = info.downloadPage;
    if (page.isValid() && page.scheme() == QLatin1String("https") && !page.host().isEmpty())
        open = box->addButton(QStringLiteral("Abrir página de download"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Agora não"), QMessageBox::RejectRole);
    connect(box, &QMessageBox::buttonClicked, box, [open, page](QAbstractButton *b) {
        if (open && b == open)
            QDesktopServices::openUrl(page);
    });
    box->open();
}

} // namespace balcor
