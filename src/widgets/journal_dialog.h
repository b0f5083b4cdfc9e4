#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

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
    // Shown when nothing on this computer opens the archive folder: where it is, to copy.
    QWidget *m_folderFallback;
};

/// The text and colour of the sales screen's journal indicator; empty text when nothing is open.
struct JournalIndicatorLook
{
    QString text; // short, for the bar
    QString detail; // how many and the worst state, for the tooltip
    QString color;
};
JournalIndicatorLook journalIndicatorLook(const SalesController &controller);

/// The red of what waits for a person, on the journal's screens.
inline constexpr const char *journalRed = "#B3261E";
/// An access key in groups of four, as receipts print it, so that support can read it out.
QString groupedAccessKey(const QString &key);
/// A read-only plain-text cell of the journal's tables (what the device, the state or the back
/// office said is shown as it is), red when it waits for a person.
QTableWidgetItem *journalCell(const QString &text, bool red);

} // namespace balcor
