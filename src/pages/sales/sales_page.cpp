#include "pages/sales/sales_page.h"

#include "app/localisation.h"
#include "controllers/sales_controller.h"
#include "widgets/fiscal_panel_dialog.h"
#include "widgets/journal_dialog.h"
#include "widgets/loading_page.h"
#include "widgets/sales_data_table.h"
#include "widgets/sales_icons.h"

#include <QComboBox>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace balcor {

namespace {

constexpr int kBarMargin = 10;
constexpr int kBoxHeight = 40;
constexpr int kUnitWidth = 250;
constexpr int kProfessionalWidth = 200;
constexpr int kOperatorWidth = 178;
// Index of the trailing stretch in the content column (bar, table, empty text, error, stretch).
constexpr int kTrailingStretch = 4;

const QString kBoxStyle = QStringLiteral(
        "QComboBox, QPushButton { background: white; border: none; border-radius: 5px;"
        " padding: 0 12px; color: #212121; }"
        " QComboBox::drop-down { border: none; width: 28px; }"
        " QPushButton { text-align: left; }"
        " QPushButton:hover { background: #F5F5F5; }");

// Index of the entry whose value is id (an absent id matches the first entry standing for no
// one); -1 when none does, which shows the drop-down's prompt.
int entryFor(const QComboBox *box, std::optional<qint64> id)
{
    for (int i = 0; i < box->count(); ++i) {
        const QVariant value = box->itemData(i);
        if (!id ? !value.isValid() : value.isValid() && value.toLongLong() == *id)
            return i;
    }
    return -1;
}

std::optional<qint64> entryValue(const QComboBox *box, int index)
{
    const QVariant value = box->itemData(index);
    if (!value.isValid())
        return std::nullopt;
    return value.toLongLong();
}

QVariant idValue(const std::optional<qint64> &id)
{
    return id ? QVariant::fromValue(*id) : QVariant();
}

} // namespace

SalesPage::SalesPage(Navigation &navigation, QWidget *parent)
    : QWidget(parent)
    , m_controller(new SalesController(navigation, this))
    , m_stack(new QStackedWidget(this))
    , m_loading(new LoadingPage(QStringLiteral("Carregando Vendas"), m_stack))
    , m_scroll(new QScrollArea(m_stack))
{
    // The sign-in opens this screen under the name the navigation layer knows it by.
    setObjectName(QStringLiteral("salesScreen"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xEE, 0xEE, 0xEE));
    setPalette(pal);

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("salesContent"));
    content->setAutoFillBackground(false);

    auto *bar = new QWidget(content);
    bar->setObjectName(QStringLiteral("filterBar"));
    bar->setStyleSheet(kBoxStyle);
    m_units = makeDropDown("unitFilter", kUnitWidth, QStringLiteral("Unidade"));
    m_professionals = makeDropDown("professionalFilter", kProfessionalWidth,
                                   QStringLiteral("Profissionais"));
    m_operators = makeDropDown("operatorFilter", kOperatorWidth, QStringLiteral("Operador(a)"));
    m_dateBox = new QPushButton(bar);
    m_dateBox->setObjectName(QStringLiteral("dateBox"));
    m_dateBox->setIcon(salesicons::calendar(QColor(0x61, 0x61, 0x61)));
    m_dateBox->setIconSize(QSize(20, 20));
    m_dateBox->setFixedHeight(kBoxHeight);
    m_dateBox->setCursor(Qt::PointingHandCursor);
    for (QComboBox *box : {m_units, m_professionals, m_operators})
        box->setParent(bar);
    m_journal = new QPushButton(bar);
    m_journal->setObjectName(QStringLiteral("journalIndicator"));
    m_journal->setFixedHeight(kBoxHeight);
    m_journal->setCursor(Qt::PointingHandCursor);
    m_journal->hide();
    // The fiscal panel sits at the very end; the journal's indicator, when shown, just before it
    // and the panel's border takes the indicator's colour, so the two read as one control.
    m_fiscalPanel = new QPushButton(QStringLiteral("Painel fiscal"), bar);
    m_fiscalPanel->setObjectName(QStringLiteral("fiscalPanelButton"));
    m_fiscalPanel->setFixedHeight(kBoxHeight);
    m_fiscalPanel->setCursor(Qt::PointingHandCursor);
    m_fiscalPanel->setToolTip(QStringLiteral(
            "Documento fiscal, certificado, status da SEFAZ e notas em contingência"));

    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(kBarMargin, kBarMargin, kBarMargin, kBarMargin);
    barRow->setSpacing(kBarMargin);
    barRow->addWidget(m_units);
    barRow->addStretch(1);
    barRow->addWidget(m_professionals);
    barRow->addWidget(m_operators);
    barRow->addWidget(m_dateBox);
    barRow->addWidget(m_journal);
    barRow->addWidget(m_fiscalPanel);

    m_tableHolder = new QWidget(content);
    m_tableHolder->setObjectName(QStringLiteral("salesTableHolder"));
    auto *tableSlot = new QVBoxLayout(m_tableHolder);
    tableSlot->setContentsMargins(kBarMargin, 0, kBarMargin, kBarMargin);

    m_empty = new QLabel(QStringLiteral("Nenhuma Venda Encontrada"), content);
    m_empty->setObjectName(QStringLiteral("emptySalesText"));
    m_empty->setAlignment(Qt::AlignCenter);
    QFont emptyFont = m_empty->font();
    emptyFont.setPixelSize(18);
    m_empty->setFont(emptyFont);

    // A fetch that failed says so where the table goes, with the way to try again: an empty table
    // would tell the clerk the shop sold nothing.
    m_error = new QWidget(content);
    m_error->setObjectName(QStringLiteral("salesErrorState"));
    m_errorText = new QLabel(m_error);
    m_errorText->setObjectName(QStringLiteral("salesErrorText"));
    m_errorText->setTextFormat(Qt::PlainText);
    m_errorText->setWordWrap(true);
    m_errorText->setAlignment(Qt::AlignCenter);
    m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_errorText->setFont(emptyFont);
    m_errorText->setStyleSheet(QStringLiteral("color: #B3261E;"));
    auto *retry = new QPushButton(QStringLiteral("Tentar de novo"), m_error);
    retry->setObjectName(QStringLiteral("salesRetryButton"));
    retry->setCursor(Qt::PointingHandCursor);
    retry->setStyleSheet(QStringLiteral("QPushButton { background: white; border: none;"
                                        " border-radius: 5px; padding: 10px 24px; color: #212121;"
                                        " } QPushButton:hover { background: #F5F5F5; }"));
    auto *errorColumn = new QVBoxLayout(m_error);
    errorColumn->addStretch(1);
    errorColumn->addWidget(m_errorText);
    errorColumn->addSpacing(16);
    errorColumn->addWidget(retry, 0, Qt::AlignHCenter);
    errorColumn->addStretch(1);
    m_error->hide();
    connect(retry, &QPushButton::clicked, this, [this] { m_controller->_getSales(); });

    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_column->addWidget(bar);
    m_column->addWidget(m_tableHolder);
    m_column->addWidget(m_empty, 1);
    m_column->addWidget(m_error, 1);
    m_column->addStretch(1);

    m_scroll->setObjectName(QStringLiteral("salesScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidget(content);
    // Let the screen's grey show through the scroll area.
    m_scroll->setStyleSheet(
            QStringLiteral("QScrollArea, #salesContent { background: transparent; }"));
    m_scroll->viewport()->setAutoFillBackground(false);

    m_stack->addWidget(m_loading);
    m_stack->addWidget(m_scroll);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_stack);

    connect(m_units, &QComboBox::activated, this, [this](int index) {
        if (const auto id = entryValue(m_units, index))
            m_controller->selectUnit(*id);
    });
    connect(m_professionals, &QComboBox::activated, this, [this](int index) {
        m_controller->selectProfessional(entryValue(m_professionals, index));
    });
    connect(m_operators, &QComboBox::activated, this,
            [this](int index) { m_controller->selectOperator(entryValue(m_operators, index)); });
    connect(m_dateBox, &QPushButton::clicked, this, [this] { m_controller->openDatePicker(); });
    connect(m_journal, &QPushButton::clicked, this, &SalesPage::openJournal);
    connect(m_fiscalPanel, &QPushButton::clicked, this, &SalesPage::openFiscalPanel);

    connect(m_controller, &SalesController::changed, this, &SalesPage::redraw);
    redraw();
}

QString SalesPage::dateBoxText(const QDate &day)
{
    // The box keeps its short look ("15/Dez/2026"): the locale's abbreviation without its dot,
    // capitalised.
    QString month = brazilianLocale().monthName(day.month(), QLocale::ShortFormat);
    month.remove(u'.');
    if (!month.isEmpty())
        month[0] = month[0].toUpper();
    return day.toString(QStringLiteral("dd/")) + month + day.toString(QStringLiteral("/yyyy"));
}

QComboBox *SalesPage::makeDropDown(const char *name, int width, const QString &prompt)
{
    auto *box = new QComboBox;
    box->setObjectName(QString::fromLatin1(name));
    box->setFixedSize(width, kBoxHeight);
    box->setPlaceholderText(prompt);
    box->setCursor(Qt::PointingHandCursor);
    return box;
}

void SalesPage::openJournal()
{
    JournalDialog dialog(*m_controller, window());
    dialog.exec();
}

void SalesPage::openFiscalPanel()
{
    FiscalPanelDialog dialog(*m_controller, window());
    dialog.exec();
}

void SalesPage::redrawJournal()
{
    const JournalIndicatorLook look = journalIndicatorLook(*m_controller);
    m_journal->setVisible(!look.text.isEmpty());
    m_journal->setText(look.text);
    m_journal->setToolTip(look.detail);
    m_journal->setMinimumWidth(m_journal->sizeHint().width());
    m_journal->setStyleSheet(QStringLiteral("QPushButton { background: white; color: ") + look.color
                             + QStringLiteral("; font-weight: bold; border: 2px solid ")
                             + look.color + QStringLiteral("; }"));
    m_fiscalPanel->setMinimumWidth(m_fiscalPanel->sizeHint().width());
    m_fiscalPanel->setStyleSheet(look.text.isEmpty()
                                         ? QString()
                                         : QStringLiteral("QPushButton { border: 2px solid ")
                                                 + look.color + QStringLiteral("; }"));
}

void SalesPage::redraw()
{
    redrawJournal();
    if (m_controller->loading) {
        m_stack->setCurrentWidget(m_loading);
        // A fetch always ends in a new table, which starts on its first page.
        if (m_table) {
            m_table->hide();
            m_table->deleteLater();
            m_table = nullptr;
        }
        return;
    }

    if (!m_filtersFilled)
        fillFilters();
    syncFilters();

    syncPeople();

    const SaleList &sales = m_controller->sales;
    const bool failed = !m_controller->salesError.isEmpty();
    m_errorText->setText(m_controller->salesError);
    if (sales.empty()) {
        if (m_table) {
            m_table->hide();
            m_table->deleteLater();
            m_table = nullptr;
        }
        m_tableHolder->hide();
        m_empty->setVisible(!failed);
        m_error->setVisible(failed);
        m_column->setStretch(kTrailingStretch, 0);
    } else {
        m_error->hide();
        if (m_table) {
            m_table->setSales(sales); // the page the user turned to stays
        } else {
            m_table = new SalesDataTable(sales, *m_controller, m_tableHolder);
            m_tableHolder->layout()->addWidget(m_table);
        }
        m_empty->hide();
        m_tableHolder->show();
        m_column->setStretch(kTrailingStretch, 1);
    }
    m_stack->setCurrentWidget(m_scroll);
}

void SalesPage::fillFilters()
{
    m_filtersFilled = true;
    // Each list is read once; a store without them (no one signed in) leaves its drop-down empty
    // rather than the screen unusable.
    try {
        for (const UnitPtr &unit : m_controller->getUnits())
            if (unit)
                m_units->addItem(unit->name.value_or(QString()), idValue(unit->id));
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the units could not be read:" << e.what();
    }
    m_professionals->addItem(QStringLiteral("Todos Profissionais"));
    try {
        for (const ProfessionalPtr &person : m_controller->getProfessionals())
            m_professionals->addItem(person->name.value_or(QString()), idValue(person->id));
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the professionals could not be read:" << e.what();
    }
    m_operators->addItem(QStringLiteral("Todos Operadores"));
    try {
        for (const ProfessionalPtr &person : m_controller->getOperators())
            m_operators->addItem(person->name.value_or(QString()), idValue(person->id));
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the operators could not be read:" << e.what();
    }
}

void SalesPage::syncPeople()
{
    // The controller adds the people the fetched sales name; entries already listed stay, so
    // the one chosen keeps its place.
    const auto add = [](QComboBox *box, const ProfessionalList &people) {
        for (const ProfessionalPtr &person : people)
            if (person && person->id && entryFor(box, person->id) < 0)
                box->addItem(person->name.value_or(QString()), idValue(person->id));
    };
    add(m_professionals, m_controller->professionals);
    add(m_operators, m_controller->operators);
    const QStringList &onlyInSales = m_controller->peopleOnlyInSales;
    const QString origin = QStringLiteral(
            "Pessoas cadastradas no back office e quem mais aparece nas vendas carregadas.");
    const QString missing = onlyInSales.isEmpty()
            ? QString()
            : QStringLiteral("\nSem cadastro na lista do back office (nome tirado das vendas): ")
                    + onlyInSales.join(QStringLiteral(", ")) + u'.';
    m_professionals->setToolTip(origin + missing);
    m_operators->setToolTip(origin + missing);
}

void SalesPage::syncFilters()
{
    auto selected = [](auto read) -> std::optional<qint64> {
        try {
            return read();
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: a filter could not be read:" << e.what();
            return std::nullopt;
        }
    };
    const auto unitId = selected([this] { return m_controller->getUnitId(); });
    m_units->setCurrentIndex(unitId ? entryFor(m_units, unitId) : -1);
    m_professionals->setCurrentIndex(entryFor(
            m_professionals, selected([this] { return m_controller->getProfessionalId(); })));
    m_operators->setCurrentIndex(
            entryFor(m_operators, selected([this] { return m_controller->getOperatorId(); })));
    m_dateBox->setText(dateBoxText(m_controller->date.date()));
}

} // namespace balcor
