#pragma once

#include <QDate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <stdexcept>

namespace balcor {

/// A setting given with a value the program cannot use.
class SettingsError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// What varies by installation rather than by shop. Build-time defaults, overridden by
/// balcor-emissor.ini beside the executable, overridden in turn by command-line options; read
/// once at start. Nothing secret lives here.
struct Settings
{
    QUrl apiBaseUrl;
    QUrl updateFeedUrl;
    QString softwareHouseCnpj;
    /// What the CF-e documents carry when the unit is in the SAT test environment: the
    /// software-house CNPJ, signAC and issuer that development kits are activated for.
    QString testSoftwareHouseCnpj;
    QString testSignAc;
    QString testIssuerCnpj;
    QString testIssuerIe;
    /// Folder of the local store; empty means the user's documents folder.
    QString storeDirectory;
    /// Printer queue the receipts go to as raw jobs.
    QString receiptQueue;

    /// The fiscal document "Emitir Cupom" makes on this PC: the CF-e of the SAT device, or the
    /// NFC-e sent to the state's web services.
    enum class FiscalDocument { Sat, Nfce };
    FiscalDocument fiscalDocument = FiscalDocument::Sat;

    /// NFC-e: this PC's series (each PC of a shop has its own, so numbers never collide).
    int nfceSerie = 1;
    /// NFC-e: version of the QR code printed and sent (2, or 3 once the shop opts in).
    int nfceQrCodeVersion = 2;
    /// NFC-e: QR code and consultation addresses; empty means São Paulo's for the environment.
    QString nfceQrCodeUrl;
    QString nfceConsultUrl;
    /// NFC-e: the shop's address as "logradouro|número|bairro|código IBGE do município|
    /// município|CEP" (the back office does not send it).
    QString nfceAddress;
    /// NFC-e: the technical contact as "CNPJ|contato|e-mail|telefone"; empty leaves it out.
    QString nfceTechnicalContact;
    /// NFC-e, IBS/CBS of the Simples Nacional, for when the back office does not send them (its
    /// values win): the tax regime code (1 to 4), the shop's effective IBS and CBS rates in
    /// percent as the accountant takes them from the PGDAS-D (empty: not known), and the items'
    /// activity, situation and classification codes.
    int nfceCrt = 1;
    QString nfcePIbsSn;
    QString nfcePCbsSn;
    QString nfceCAtivSn = QStringLiteral("01");
    QString nfceIbsCbsCst = QStringLiteral("000");
    QString nfceCClassTrib = QStringLiteral("000001");
    /// NFC-e: the first day (by the note's own dhEmi) whose notes carry the IBS/CBS groups. A
    /// field the state's schema does not know yet gets the note refused, so the groups wait
    /// for the day the obligation starts unless an installer brings it forward.
    QDate nfceIbsCbsSince = QDate(2027, 3, 1);
    /// NFC-e web services: the address up to "/ws"; empty means São Paulo's for the environment.
    QString sefazUrl;
    /// NFC-e web services: a PEM file of certificates trusted besides the system's and ICP-Brasil.
    QString sefazCaFile;
    /// NFC-e web services: time to connect (TLS included), and for the whole exchange. A shop's
    /// link can be slow, but the clerk waits at the counter: past these the note goes to
    /// contingency, or its key is queried.
    int sefazConnectTimeoutMs = 10000;
    int sefazDeadlineMs = 30000;

    /// The build-time defaults.
    static Settings defaults();
    /// Defaults, then the ini file (when it exists), then the options in `arguments` (the
    /// program's argv, first element the program). Raises SettingsError on a bad value.
    static Settings load(const QStringList &arguments, const QString &iniPath);
    /// Option descriptions for --help.
    static QString helpText();

    /// The settings of this run (defaults until start-up loads them).
    static const Settings &current();
    static void setCurrent(const Settings &settings);
};

/// Where the program keeps its local store: its folder (the documents folder unless a setting
/// names another) and its file name. The support tool reads the same store by the same rule.
QString storeFolder(const Settings &settings);
QString storeName();

} // namespace balcor
