#pragma once

#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace balcor {

class LoadingPage;
class Navigation;
class SalesController;
class SalesDataTable;

/// The main screen after sign-in: the filter bar (unit, professional, operator, day) over the
/// paged table of the day's sales. It keeps no data of its own and draws its controller's state.
class SalesPage final : public QWidget
{
    Q_OBJECT
public:
    explicit SalesPage(Navigation &navigation, QWidget *parent = nullptr);
    SalesController &controller() const { return *m_controller; }

    /// The date box's text: "05/Mar/2024", "15/Dez/2026" (the month in Portuguese whatever the
    /// language of the computer).
    static QString dateBoxText(const QDate &day);

private:
    void redraw();
    void redrawJournal();
    void openJournal();
    void openFiscalPanel();
    void fillFilters();
    void syncFilters();
    void syncPeople();
    QComboBox *makeDropDown(const char *name, int width, const QString &prompt);

    SalesController *m_controller;
    QStackedWidget *m_stack;
    LoadingPage *m_loading;
    QScrollArea *m_scroll;
    QVBoxLayout *m_column;
    QComboBox *m_units;
    QComboBox *m_professionals;
    QComboBox *m_operators;
    QPushButton *m_dateBox;
    QPushButton *m_journal;
    QPushButton *m_fiscalPanel;
    QWidget *m_tableHolder;
    QLabel *m_empty;
    QWidget *m_error;
    QLabel *m_errorText;
    SalesDataTable *m_table = nullptr;
    bool m_filtersFilled = false;
};

} // namespace balcor
