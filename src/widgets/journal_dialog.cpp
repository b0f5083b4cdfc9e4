#include "widgets/journal_dialog.h"

#include "controllers/sales_controller.h"

#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

namespace balcor {

namespace {

const QString kRed = QString::fromLatin1(journalRed);
const QString kAmber = QStringLiteral("#8A5A00");

QString kindText(FiscalOperation::Kind kind)
{
    return kind == FiscalOperation::Kind::Emission ? QStringLiteral("Emissão")
                                                   : QStringLiteral("Cancelamento");
}

} // namespace

QString groupedAccessKey(const QString &key)
{
    QString out;
    for (qsizetype i = 0; i < key.size(); i += 4) {
        if (!out.isEmpty())
            out += u' ';
        out += key.mid(i, 4);
    }
    return out;
}

QTableWidgetItem *journalCell(const QString &text, bool red)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    // A tooltip is drawn as rich text whenever it looks like markup; this one carries what a
    // device, the state or the back office said.
    item->setToolTip(Qt::convertFromPlainText(text));
    if (red)
        item->setForeground(QColor(kRed));
    return item;
}

JournalIndicatorLook journalIndicatorLook(const SalesController &controller)
{
    const FiscalJournal::Summary summary = controller.journalSummary();
    if (summary.open == 0)
        return {};
    const QString text = summary.open == 1
            ? QStringLiteral("1 pendência fiscal")
            : QString::number(summary.open) + QStringLiteral(" pendências fiscais");
    QString detail = summary.open == 1
            ? QStringLiteral("1 operação fiscal pendente")
            : QString::number(summary.open) + QStringLiteral(" operações fiscais pendentes");
    if (summary.worst)
        detail += QStringLiteral(" · ") + FiscalOperation::stateText(*summary.worst);
    return {text, detail, summary.needPerson > 0 ? kRed : kAmber};
}

JournalDialog::JournalDialog(SalesController &controller, QWidget *parent)
    : QDialog(parent)
    , m_controller(controller)
    , m_summary(new QLabel(this))
    , m_table(new QTableWidget(this))
    , m_retry(new QPushButton(QStringLiteral("Tentar de novo"), this))
    , m_confirm(new QPushButton(QStringLiteral("Enviar documentos recuperados"), this))
{
    setObjectName(QStringLiteral("journalDialog"));
    setWindowTitle(QStringLiteral("Operações fiscais pendentes"));
    setModal(true);
    resize(1240, 460);

    m_summary->setObjectName(QStringLiteral("journalSummary"));
    m_summary->setTextFormat(Qt::PlainText);
    m_summary->setWordWrap(true);

    m_table->setObjectName(QStringLiteral("journalTable"));
    m_table->setColumnCount(6);
    m_table->setHorizontalHeaderLabels({QStringLiteral("Venda"), QStringLiteral("Tipo"),
                                        QStringLiteral("Chave"), QStringLiteral("Situação"),
                                        QStringLiteral("Último erro"), QStringLiteral("Quando")});
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setWordWrap(true);
    QHeaderView *header = m_table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(4, QHeaderView::Stretch);
    header->setSectionResizeMode(5, QHeaderView::ResizeToContents);
    m_table->setColumnWidth(0, 70);
    m_table->setColumnWidth(1, 110);
    m_table->setColumnWidth(3, 250);

    m_retry->setObjectName(QStringLiteral("journalRetry"));
    auto *folder = new QPushButton(QStringLiteral("Abrir pasta dos arquivos"), this);
    folder->setObjectName(QStringLiteral("journalFolder"));
    auto *close = new QPushButton(QStringLiteral("Fechar"), this);
    close->setObjectName(QStringLiteral("journalClose"));

    m_confirm->setObjectName(QStringLiteral("journalConfirm"));
    m_confirm->hide();
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_retry);
    buttons->addWidget(m_confirm);
    buttons->addWidget(folder);
    buttons->addStretch(1);
    buttons->addWidget(close);

    auto *column = new QVBoxLayout(this);
    column->addWidget(m_summary);
    column->addWidget(m_table, 1);
    column->addLayout(buttons);

    connect(m_retry, &QPushButton::clicked, this, [this] {
        m_retry->setEnabled(false);
        m_retry->setText(QStringLiteral("Tentando…"));
        QPointer<JournalDialog> self(this);
        // The walk tells the journal's listeners when it ends; the button comes back then.
        [](QPointer<JournalDialog> dialog, SalesController &controller) -> QCoro::Task<> {
            co_await controller.retryJournal();
            if (dialog) {
                dialog->m_retry->setEnabled(true);
                dialog->m_retry->setText(QStringLiteral("Tentar de novo"));
                dialog->refresh();
            }
        }(self, m_controller);
    });
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        m_confirm->setEnabled(false);
        [](QPointer<JournalDialog> dialog, SalesController &controller) -> QCoro::Task<> {
            co_await controller.confirmRecoveredDocuments();
            if (dialog) {
                dialog->m_confirm->setEnabled(true);
                dialog->refresh();
            }
        }(QPointer<JournalDialog>(this), m_controller);
    });
    connect(folder, &QPushButton::clicked, this, [this] {
        QDesktopServices::openUrl(QUrl::fromLocalFile(m_controller.archiveFolder()));
    });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(&m_controller, &SalesController::changed, this, &JournalDialog::refresh);
    refresh();
}

void JournalDialog::refresh()
{
    const std::vector<FiscalOperation> ops = m_controller.journalOperations();
    const bool anyRed = std::any_of(ops.cbegin(), ops.cend(),
                                    [](const FiscalOperation &op) { return op.needsPerson(); });
    const bool recovered = std::any_of(ops.cbegin(), ops.cend(), [](const FiscalOperation &op) {
        return op.awaitingConfirmation;
    });
    m_confirm->setVisible(recovered);
    if (std::none_of(ops.cbegin(), ops.cend(),
                     [](const FiscalOperation &op) { return op.isOpen(); }))
        m_summary->setText(QStringLiteral("Nenhuma operação fiscal pendente."));
    else if (recovered)
        m_summary->setText(QStringLiteral(
                "Foram encontrados na pasta dos arquivos cupons autorizados que o servidor não "
                "conhece (os dados locais anteriores foram perdidos). Confira e use \"Enviar "
                "documentos recuperados\" para registrá-los no servidor."));
    else if (anyRed)
        m_summary->setText(QStringLiteral(
                "As linhas em vermelho precisam de uma pessoa: chame o suporte e informe a chave "
                "de acesso. Os documentos autorizados estão na pasta dos arquivos."));
    else
        m_summary->setText(QStringLiteral(
                "Estas operações serão concluídas automaticamente assim que o SAT e o servidor "
                "responderem."));
    m_summary->setStyleSheet(anyRed ? QStringLiteral("color: ") + kRed : QString());

    m_table->setRowCount(int(ops.size()));
    for (int row = 0; row < int(ops.size()); ++row) {
        const FiscalOperation &op = ops[size_t(row)];
        const bool red = op.needsPerson();
        m_table->setItem(row, 0, journalCell(QString::number(op.saleId), red));
        m_table->setItem(row, 1, journalCell(kindText(op.kind), red));
        m_table->setItem(row, 2, journalCell(groupedAccessKey(op.accessKey), red));
        m_table->setItem(row, 3, journalCell(op.statusText(), red));
        m_table->setItem(row, 4, journalCell(op.lastError, red));
        const QDateTime when = (op.updatedAt.isValid() ? op.updatedAt : op.createdAt).toLocalTime();
        m_table->setItem(row, 5,
                         journalCell(when.toString(QStringLiteral("dd/MM/yyyy HH:mm")), red));
    }
    m_table->resizeRowsToContents();
}

} // namespace balcor
