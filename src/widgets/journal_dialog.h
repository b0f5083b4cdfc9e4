#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QTableWidget;

namespace balcor {

class SalesController;

/// The list of the fiscal journal's open operations (sale, kind, key, state, last error, when),
/// with "Tentar de novo" and "Abrir pasta dos arquivos". Operations that wait for a person are
/// shown in red and say what to do. It follows the journal while it is open.
class JournalDialog final : public QDialog
{
    Q_OBJECT
public:
    explicit JournalDialog(SalesController &controller, QWidget *parent = nullptr);

    /// Redraws the list from the controller.
    void refresh();

private:
    SalesController &m_controller;
    QLabel *m_summary;
    QTableWidget *m_table;
    QPushButton *m_retry;
    QPushButton *m_confirm;
};

/// The text and colour of the sales screen's journal indicator; empty text when nothing is open.
struct JournalIndicatorLook
{
    QString text; // short, for the bar
    QString detail; // how many and the worst state, for the tooltip
    QString color;
};
JournalIndicatorLook journalIndicatorLook(const SalesController &controller);

} // namespace balcor
