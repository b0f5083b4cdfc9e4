#pragma once

#include <QDate>
#include <QDialog>

class QCalendarWidget;

namespace balcor {

/// The sales day picker: Qt's calendar in a modal 700×450 box, centred horizontally 50 pixels
/// below the top of the window, with Portuguese month and day names.
class DatePickerDialog final : public QDialog
{
    Q_OBJECT
public:
    DatePickerDialog(QWidget *window, QDate initial, QDate first, QDate last);
    QDate selectedDate() const;
    QCalendarWidget *calendar() const { return m_calendar; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QCalendarWidget *m_calendar;
};

} // namespace balcor
