#pragma once

#include <QDialog>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

namespace balcor {

class FiscalPanelController;
class SalesController;

/// Asks for an A1 file and its password, and installs it through the panel's controller; stays
/// open with the reason when the certificate is refused.
class CertificateInstallDialog final : public QDialog
{
    Q_OBJECT
public:
    explicit CertificateInstallDialog(FiscalPanelController &controller, QWidget *parent = nullptr);

private:
    void redraw();

    FiscalPanelController &m_controller;
    QLineEdit *m_path;
    QLineEdit *m_password;
    QLabel *m_error;
    QPushButton *m_install;
};

/// The fiscal panel: this PC's document; on a SAT PC the device (its status, the library loaded,
/// the last CF-e); on an NFC-e PC the series and next number, the A1 certificate, the state's
/// service status and the contingency queue with "Transmitir agora"; on both the fiscal journal's
/// open operations (their list is the journal's own dialog). Each section is a group box of
/// label rows, so that a new line is one more row.
class FiscalPanelDialog final : public QDialog
{
    Q_OBJECT
public:
    explicit FiscalPanelDialog(SalesController &sales, QWidget *parent = nullptr);

    FiscalPanelController &controller() const { return *m_controller; }
    /// Redraws every section from the controller.
    void refresh();

private:
    void openInstall();
    void refreshSat();
    void refreshNfce();

    SalesController &m_sales;
    FiscalPanelController *m_controller;
    QLabel *m_document;
    QLabel *m_serie;
    QLabel *m_next;
    QWidget *m_satBox;
    QLabel *m_satStatus;
    QPushButton *m_querySat;
    QLabel *m_satLibrary;
    QLabel *m_lastCfe;
    QWidget *m_certificateBox;
    QWidget *m_statusBox;
    QWidget *m_queueRow;
    QLabel *m_transmitResult;
    QGroupBox *m_ibsCbsBox;
    QLabel *m_ibsCbsRegime;
    QLabel *m_ibsCbsRates;
    QLabel *m_ibsCbsSince;
    QLabel *m_ibsCbsMissing;
    QLabel *m_subject;
    QLabel *m_cnpj;
    QLabel *m_validUntil;
    QLabel *m_certificateNote;
    QPushButton *m_install;
    QLabel *m_status;
    QPushButton *m_queryStatus;
    QLabel *m_journal;
    QPushButton *m_openJournal;
    QLabel *m_queueSummary;
    QTableWidget *m_queue;
    QPushButton *m_transmit;
    QTimer *m_ages;
};

} // namespace balcor
