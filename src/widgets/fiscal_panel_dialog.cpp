#include "widgets/fiscal_panel_dialog.h"

#include "controllers/fiscal_panel_controller.h"
#include "controllers/sales_controller.h"
#include "widgets/journal_dialog.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace balcor {

namespace {

const QString kRed = QString::fromLatin1(journalRed);
const QString kGreen = u"#1B6E20"_s;

// Everything on the panel that comes from outside (the certificate, the state, the journal) is
// plain text: a label never reads it as markup.
QLabel *textLabel(QWidget *parent, const char *name = nullptr)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (name)
        label->setObjectName(QString::fromLatin1(name));
    return label;
}

void setColor(QLabel *label, const QString &color)
{
    label->setStyleSheet(color.isEmpty() ? QString() : u"color: "_s + color);
}

// The answer of a status query (SAT or SEFAZ), or how to ask for one while there is none; green or
// red by the answer once it is in.
void showStatus(QLabel *label, const QString &answer, const QString &hint, bool querying,
                bool available)
{
    label->setText(answer.isEmpty() ? hint : answer);
    setColor(label, querying || answer.isEmpty() ? QString() : available ? kGreen : kRed);
}

QString dateText(const QDateTime &when)
{
    return when.isValid() ? when.toLocalTime().toString(u"dd/MM/yyyy HH:mm"_s) : u"—"_s;
}

} // namespace

CertificateInstallDialog::CertificateInstallDialog(FiscalPanelController &controller,
                                                   QWidget *parent)
    : QDialog(parent)
    , m_controller(controller)
    , m_path(new QLineEdit(this))
    , m_password(new QLineEdit(this))
    , m_error(textLabel(this, "certificateInstallError"))
    , m_install(new QPushButton(u"Instalar"_s, this))
{
    setObjectName(u"certificateInstallDialog"_s);
    setWindowTitle(u"Instalar certificado A1"_s);
    setModal(true);
    // Room for the intro and a two-line refusal: wrapped labels do not grow a dialog by themselves.
    resize(620, 250);

    auto *intro = textLabel(this);
    intro->setText(u"Escolha o arquivo do certificado A1 da empresa (.pfx ou .p12) e digite a "
                   u"senha dele. O certificado precisa estar na validade e ser do CNPJ da "
                   u"unidade conectada."_s);
    m_path->setObjectName(u"certificatePath"_s);
    m_path->setPlaceholderText(u"Arquivo .pfx ou .p12"_s);
    auto *browse = new QPushButton(u"Escolher arquivo…"_s, this);
    browse->setObjectName(u"certificateBrowse"_s);
    m_password->setObjectName(u"certificatePassword"_s);
    m_password->setEchoMode(QLineEdit::Password);
    m_install->setObjectName(u"certificateInstallConfirm"_s);
    m_install->setDefault(true);
    auto *cancel = new QPushButton(u"Cancelar"_s, this);
    cancel->setObjectName(u"certificateInstallCancel"_s);
    setColor(m_error, kRed);
    m_error->hide();

    auto *fileRow = new QHBoxLayout;
    fileRow->addWidget(m_path, 1);
    fileRow->addWidget(browse);
    auto *form = new QFormLayout;
    form->addRow(u"Arquivo:"_s, fileRow);
    form->addRow(u"Senha:"_s, m_password);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(m_install);
    auto *column = new QVBoxLayout(this);
    column->addWidget(intro);
    column->addLayout(form);
    column->addWidget(m_error);
    column->addLayout(buttons);

    connect(browse, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(
                this, u"Certificado A1"_s, m_path->text(),
                u"Certificado A1 (*.pfx *.p12);;Todos os arquivos (*)"_s);
        if (!path.isEmpty())
            m_path->setText(path);
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_install, &QPushButton::clicked, this, [this] {
        [](QPointer<CertificateInstallDialog> dialog, FiscalPanelController &controller,
           QString path, QByteArray password) -> QCoro::Task<> {
            const bool installed = co_await controller.installCertificate(path, password);
            if (!dialog)
                co_return;
            if (installed)
                dialog->accept();
            else
                dialog->redraw();
        }(QPointer<CertificateInstallDialog>(this), m_controller, m_path->text().trimmed(),
                                              m_password->text().toUtf8());
    });
    connect(&m_controller, &FiscalPanelController::changed, this,
            &CertificateInstallDialog::redraw);
    redraw();
}

void CertificateInstallDialog::redraw()
{
    m_install->setEnabled(!m_controller.installing);
    m_install->setText(m_controller.installing ? u"Instalando…"_s : u"Instalar"_s);
    m_error->setText(m_controller.installError);
    m_error->setVisible(!m_controller.installError.isEmpty());
}

FiscalPanelDialog::FiscalPanelDialog(SalesController &sales, QWidget *parent)
    : QDialog(parent)
    , m_sales(sales)
    , m_controller(new FiscalPanelController(this))
    , m_document(textLabel(this, "fiscalDocument"))
    , m_serie(textLabel(this, "fiscalSerie"))
    , m_next(textLabel(this, "fiscalNextNumber"))
    , m_satStatus(textLabel(this, "satStatus"))
    , m_querySat(new QPushButton(u"Consultar status"_s, this))
    , m_satLibrary(textLabel(this, "satLibrary"))
    , m_lastCfe(textLabel(this, "satLastCfe"))
    , m_transmitResult(textLabel(this, "contingencyResult"))
    , m_ibsCbsBox(new QGroupBox(u"IBS/CBS do Simples Nacional na NFC-e"_s, this))
    , m_ibsCbsRegime(textLabel(this, "ibsCbsRegime"))
    , m_ibsCbsRates(textLabel(this, "ibsCbsRates"))
    , m_ibsCbsSince(textLabel(this, "ibsCbsSince"))
    , m_ibsCbsMissing(textLabel(this, "ibsCbsMissing"))
    , m_subject(textLabel(this, "certificateSubject"))
    , m_cnpj(textLabel(this, "certificateCnpj"))
    , m_validUntil(textLabel(this, "certificateValidUntil"))
    , m_certificateNote(textLabel(this, "certificateNote"))
    , m_install(new QPushButton(u"Instalar certificado…"_s, this))
    , m_status(textLabel(this, "sefazStatus"))
    , m_queryStatus(new QPushButton(u"Consultar status"_s, this))
    , m_journal(textLabel(this, "fiscalJournalSummary"))
    , m_openJournal(new QPushButton(u"Ver operações…"_s, this))
    , m_queueSummary(textLabel(this, "contingencySummary"))
    , m_queue(new QTableWidget(this))
    , m_transmit(new QPushButton(u"Transmitir agora"_s, this))
    , m_ages(new QTimer(this))
{
    setObjectName(u"fiscalPanel"_s);
    setWindowTitle(u"Painel fiscal"_s);
    setModal(true);
    resize(900, 700);

    const bool nfce = m_controller->document() == FiscalPanelController::Document::Nfce;

    auto *documentBox = new QGroupBox(u"Documento fiscal deste computador"_s, this);
    auto *documentForm = new QFormLayout(documentBox);
    documentForm->addRow(u"Documento:"_s, m_document);
    if (nfce) {
        documentForm->addRow(u"Série da NFC-e:"_s, m_serie);
        documentForm->addRow(u"Próximo número:"_s, m_next);
    } else {
        m_serie->hide();
        m_next->hide();
    }

    // A PC that emits CF-e talks to its SAT device, not to the state: the device's section
    // takes the place of the certificate's and the state's.
    auto *satBox = new QGroupBox(u"Equipamento SAT"_s, this);
    satBox->setObjectName(u"satSection"_s);
    m_satBox = satBox;
    auto *satForm = new QFormLayout(satBox);
    m_querySat->setObjectName(u"satQueryStatus"_s);
    auto *satStatusRow = new QHBoxLayout;
    satStatusRow->addWidget(m_satStatus, 1);
    satStatusRow->addWidget(m_querySat);
    satForm->addRow(u"Situação:"_s, satStatusRow);
    satForm->addRow(u"Biblioteca carregada:"_s, m_satLibrary);
    satForm->addRow(u"Último CF-e:"_s, m_lastCfe);

    auto *ibsCbsForm = new QFormLayout(m_ibsCbsBox);
    ibsCbsForm->addRow(u"Regime:"_s, m_ibsCbsRegime);
    ibsCbsForm->addRow(u"Alíquotas:"_s, m_ibsCbsRates);
    ibsCbsForm->addRow(u"Grupos desde:"_s, m_ibsCbsSince);
    ibsCbsForm->addRow(m_ibsCbsMissing);
    setColor(m_ibsCbsMissing, kRed);

    auto *certificateBox = new QGroupBox(u"Certificado digital A1"_s, this);
    certificateBox->setObjectName(u"certificateSection"_s);
    m_certificateBox = certificateBox;
    auto *certificateForm = new QFormLayout(certificateBox);
    certificateForm->addRow(u"Titular:"_s, m_subject);
    certificateForm->addRow(u"CNPJ:"_s, m_cnpj);
    certificateForm->addRow(u"Válido até:"_s, m_validUntil);
    certificateForm->addRow(m_certificateNote);
    m_install->setObjectName(u"certificateInstall"_s);
    auto *installRow = new QHBoxLayout;
    installRow->addWidget(m_install);
    installRow->addStretch(1);
    certificateForm->addRow(installRow);

    auto *statusBox = new QGroupBox(u"Serviço da SEFAZ"_s, this);
    statusBox->setObjectName(u"sefazSection"_s);
    m_statusBox = statusBox;
    auto *statusRow = new QHBoxLayout(statusBox);
    m_queryStatus->setObjectName(u"sefazQueryStatus"_s);
    statusRow->addWidget(m_status, 1);
    statusRow->addWidget(m_queryStatus);

    auto *journalBox = new QGroupBox(u"Diário fiscal e contingência"_s, this);
    auto *journalColumn = new QVBoxLayout(journalBox);
    m_openJournal->setObjectName(u"fiscalOpenJournal"_s);
    auto *journalRow = new QHBoxLayout;
    journalRow->addWidget(m_journal, 1);
    journalRow->addWidget(m_openJournal);
    journalColumn->addLayout(journalRow);

    m_queue->setObjectName(u"contingencyQueue"_s);
    m_queue->setColumnCount(5);
    m_queue->setHorizontalHeaderLabels(
            {u"Venda"_s, u"Chave de acesso"_s, u"Emitida em"_s, u"Há"_s, u"Situação"_s});
    m_queue->verticalHeader()->hide();
    m_queue->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_queue->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_queue->setWordWrap(true);
    QHeaderView *header = m_queue->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(4, QHeaderView::Stretch);
    m_transmit->setObjectName(u"contingencyTransmit"_s);
    m_queueRow = new QWidget(journalBox);
    auto *queueColumn = new QVBoxLayout(m_queueRow);
    queueColumn->setContentsMargins(0, 0, 0, 0);
    auto *queueRow = new QHBoxLayout;
    queueRow->addWidget(m_queueSummary, 1);
    queueRow->addWidget(m_transmit);
    queueColumn->addLayout(queueRow);
    queueColumn->addWidget(m_transmitResult);
    queueColumn->addWidget(m_queue, 1);
    m_transmitResult->hide();
    journalColumn->addWidget(m_queueRow, 1);

    auto *close = new QPushButton(u"Fechar"_s, this);
    close->setObjectName(u"fiscalPanelClose"_s);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close);

    auto *column = new QVBoxLayout(this);
    column->addWidget(documentBox);
    column->addWidget(satBox);
    column->addWidget(m_ibsCbsBox);
    column->addWidget(certificateBox);
    column->addWidget(statusBox);
    // Only the contingency queue's table grows with the dialog.
    column->addWidget(journalBox, nfce ? 1 : 0);
    column->addLayout(buttons);
    satBox->setVisible(!nfce);
    m_ibsCbsBox->setVisible(nfce);
    certificateBox->setVisible(nfce);
    statusBox->setVisible(nfce);
    m_queueRow->setVisible(nfce);
    if (!nfce)
        column->insertStretch(column->count() - 1, 1); // the buttons stay at the bottom

    connect(m_install, &QPushButton::clicked, this, &FiscalPanelDialog::openInstall);
    connect(m_queryStatus, &QPushButton::clicked, m_controller,
            [this] { m_controller->queryStatus(); });
    connect(m_transmit, &QPushButton::clicked, m_controller,
            [this] { m_controller->transmitNow(); });
    connect(m_querySat, &QPushButton::clicked, m_controller, [this] { m_controller->querySat(); });
    connect(m_openJournal, &QPushButton::clicked, this, [this] {
        JournalDialog dialog(m_sales, this);
        dialog.exec();
    });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_controller, &FiscalPanelController::changed, this, &FiscalPanelDialog::refresh);
    connect(&m_sales, &SalesController::changed, this, &FiscalPanelDialog::refresh);
    // The ages of queued notes move on while the panel is open.
    m_ages->setInterval(60 * 1000);
    connect(m_ages, &QTimer::timeout, this, &FiscalPanelDialog::refresh);
    m_ages->start();

    refresh();
    if (nfce)
        m_controller->loadCertificate();
    else
        m_controller->querySat();
}

void FiscalPanelDialog::openInstall()
{
    auto *dialog = new CertificateInstallDialog(*m_controller, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void FiscalPanelDialog::refresh()
{
    const FiscalPanelController &c = *m_controller;
    m_document->setText(FiscalPanelController::documentText(c.document()));
    if (c.document() == FiscalPanelController::Document::Nfce)
        refreshNfce();
    else
        refreshSat();

    const JournalIndicatorLook look = journalIndicatorLook(m_sales);
    m_journal->setText(look.text.isEmpty() ? u"Nenhuma operação fiscal pendente."_s
                                           : look.detail + u'.');
    setColor(m_journal, look.color);
}

void FiscalPanelDialog::refreshSat()
{
    const FiscalPanelController &c = *m_controller;
    showStatus(m_satStatus, c.satStatusText,
               u"Use \"Consultar status\" para perguntar ao SAT se está em operação."_s,
               c.queryingSat, c.satAvailable);
    m_querySat->setEnabled(!c.queryingSat);
    m_satLibrary->setText(c.satLibraryText());
    m_lastCfe->setText(c.lastCfeText());
}

void FiscalPanelDialog::refreshNfce()
{
    const FiscalPanelController &c = *m_controller;
    m_serie->setText(QString::number(c.serie()));
    const qint64 next = c.nextNumber();
    m_next->setText(next > 0 ? QString::number(next) : u"—"_s);

    // The CF-e carries no IBS/CBS: the lines are for a PC that emits NFC-e.
    m_ibsCbsBox->setVisible(c.document() == FiscalPanelController::Document::Nfce);
    const FiscalPanelController::IbsCbsLines ibsCbs = c.ibsCbsLines();
    m_ibsCbsRegime->setText(ibsCbs.regime);
    m_ibsCbsRates->setText(ibsCbs.rates);
    m_ibsCbsSince->setText(ibsCbs.since);
    m_ibsCbsMissing->setText(ibsCbs.missing);
    m_ibsCbsMissing->setVisible(!ibsCbs.missing.isEmpty());

    if (c.loadingCertificate) {
        m_subject->setText(u"Lendo o certificado…"_s);
        m_subject->setToolTip(QString());
        m_cnpj->clear();
        m_validUntil->clear();
    } else if (c.certificate) {
        m_subject->setText(c.certificate->holder);
        // The whole subject stays at hand for support, as plain text.
        m_subject->setToolTip(Qt::convertFromPlainText(c.certificate->subject));
        m_cnpj->setText(c.certificate->cnpj.isEmpty()
                                ? u"—"_s
                                : FiscalPanelController::formattedCnpj(c.certificate->cnpj));
        m_validUntil->setText(dateText(c.certificate->notAfter));
    } else {
        m_subject->setText(u"Nenhum certificado instalado"_s);
        m_subject->setToolTip(QString());
        m_cnpj->setText(u"—"_s);
        m_validUntil->setText(u"—"_s);
    }
    QString note = c.certificateProblem;
    if (note.isEmpty() && c.certificate && !c.certificate->warning.isEmpty())
        note = c.certificate->warning;
    m_certificateNote->setText(note);
    m_certificateNote->setVisible(!note.isEmpty());
    setColor(m_certificateNote, c.certificateProblem.isEmpty() ? QString() : kRed);
    m_install->setEnabled(!c.installing);

    showStatus(m_status, c.statusText,
               u"Use \"Consultar status\" para perguntar à SEFAZ se o serviço de NFC-e está em "
               u"operação."_s,
               c.queryingStatus, c.statusAvailable);
    m_queryStatus->setEnabled(!c.queryingStatus);

    const std::vector<FiscalPanelController::QueuedNote> queue = c.contingencyQueue();
    const bool anyLate
            = std::any_of(queue.cbegin(), queue.cend(), [](const auto &note) { return note.late; });
    if (queue.empty())
        m_queueSummary->setText(u"Nenhuma nota emitida em contingência aguardando transmissão."_s);
    else
        m_queueSummary->setText(
                (queue.size() == 1 ? u"1 nota emitida em contingência aguarda"_s
                                   : QString::number(queue.size())
                                 + u" notas emitidas em contingência aguardam"_s)
                + u" transmissão à SEFAZ"_s
                + (anyLate ? u": transmita antes de 24 horas da emissão."_s : u"."_s));
    setColor(m_queueSummary, anyLate ? kRed : QString());
    m_transmit->setEnabled(!c.transmitting);
    m_transmit->setText(c.transmitting ? u"Transmitindo…"_s : u"Transmitir agora"_s);
    m_transmitResult->setText(c.transmitting ? u"Transmitindo as notas à SEFAZ…"_s
                                             : c.transmitResult);
    m_transmitResult->setVisible(c.transmitting || !c.transmitResult.isEmpty());
    setColor(m_transmitResult, c.transmitting ? QString() : (c.transmitSucceeded ? kGreen : kRed));

    m_queue->setRowCount(int(queue.size()));
    for (int row = 0; row < int(queue.size()); ++row) {
        const auto &note = queue[size_t(row)];
        m_queue->setItem(row, 0, journalCell(QString::number(note.saleId), note.late));
        m_queue->setItem(row, 1, journalCell(groupedAccessKey(note.accessKey), note.late));
        m_queue->setItem(row, 2, journalCell(dateText(note.issuedAt), note.late));
        m_queue->setItem(row, 3,
                         journalCell(FiscalPanelController::ageText(note.ageSeconds), note.late));
        m_queue->setItem(row, 4, journalCell(note.lastError, note.late));
    }
    m_queue->resizeRowsToContents();
}

} // namespace balcor
