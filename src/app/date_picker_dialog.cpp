#include "app/date_picker_dialog.h"

#include "app/localisation.h"

#include <QCalendarWidget>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace balcor {

DatePickerDialog::DatePickerDialog(QWidget *window, QDate initial, QDate first, QDate last)
    : QDialog(window)
    , m_calendar(new QCalendarWidget(this))
{
    setObjectName(QStringLiteral("datePicker"));
    setModal(true);
    setWindowTitle(QStringLiteral("Selecionar data"));
    setFixedSize(700, 450);
    m_calendar->setObjectName(QStringLiteral("datePickerCalendar"));
    m_calendar->setLocale(brazilianLocale());
    m_calendar->setDateRange(first, last);
    m_calendar->setSelectedDate(initial);
    m_calendar->setGridVisible(false);
    m_calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    m_calendar->setHorizontalHeaderFormat(QCalendarWidget::ShortDayNames);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("datePickerButtons"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_calendar, &QCalendarWidget::activated, this, &QDialog::accept);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_calendar, 1);
    layout->addWidget(buttons);
}

QDate DatePickerDialog::selectedDate() const
{
    return m_calendar->selectedDate();
}

void DatePickerDialog::showEvent(QShowEvent *event)
{
    if (QWidget *window = parentWidget() ? parentWidget()->window() : nullptr) {
        const QPoint topLeft = window->mapToGlobal(QPoint(0, 0));
        move(topLeft.x() + (window->width() - width()) / 2, topLeft.y() + 50);
    }
    QDialog::showEvent(event);
}

} // namespace balcor
