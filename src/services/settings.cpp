#include "services/settings.h"

#include "build_config.h"
#include "platform/app_folders.h"
#include "platform/url_policy.h"
#include "services/nfce/ibs_cbs.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QSslCertificate>

#include <optional>

namespace balcor {

namespace {

Settings &currentSettings()
{
    static Settings settings = Settings::defaults();
    return settings;
}

QUrl parseUrl(const QString &text, const char *name)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()
        || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
        || url.host().isEmpty())
        throw SettingsError(std::string(name) + ": not an http(s) URL: " + text.toStdString());
    return url;
}

/// A Simples Nacional rate as the note can carry it, or empty (no rate known).
QString simplesRate(const QString &text, const char *name)
{
    if (!text.trimmed().isEmpty() && !nfce::simplesRateOf(text))
        throw SettingsError(std::string(name)
                            + ": not a percentage with up to 3 digits and 4 decimals: "
                            + text.toStdString());
    return text.trimmed();
}

struct Option
{
    const char *name; // command-line option and ini key
    const char *help;
    void (*apply)(Settings &, const QString &);
};

const Option kOptions[] = {
        {"api-url", "URL base da API do back office (termina em /api/v3)",
         [](Settings &s, const QString &v) {
             s.apiBaseUrl = parseUrl(v, "api-url");
         }},
        {"update-feed-url", "URL do feed de atualizações (appcast)",
         [](Settings &s, const QString &v) {
             // Not checked here: a feed URL the update checker refuses turns update checks
             // off at start-up, and the shop still opens.
             s.updateFeedUrl = QUrl(v, QUrl::StrictMode);
         }},
        {"software-house-cnpj", "CNPJ da software house enviado no CF-e de produção",
         [](Settings &s, const QString &v) {
             s.softwareHouseCnpj = v;
         }},
        {"test-software-house-cnpj", "CNPJ da software house no CF-e do ambiente de testes",
         [](Settings &s, const QString &v) {
             s.testSoftwareHouseCnpj = v;
         }},
        {"test-sign-ac", "signAC do CF-e no ambiente de testes",
         [](Settings &s, const QString &v) {
             s.testSignAc = v;
         }},
        {"test-issuer-cnpj", "CNPJ do emitente no CF-e do ambiente de testes",
         [](Settings &s, const QString &v) {
             s.testIssuerCnpj = v;
         }},
        {"test-issuer-ie", "IE do emitente no CF-e do ambiente de testes",
         [](Settings &s, const QString &v) {
             s.testIssuerIe = v;
         }},
        {"store-dir", "Pasta dos dados locais (padrão: a pasta Documentos do usuário)",
         [](Settings &s, const QString &v) {
             s.storeDirectory = v;
         }},
        {"receipt-queue", "Fila da impressora de cupons (padrão: BALCOR_ELGIN)",
         [](Settings &s, const QString &v) {
             if (v.trimmed().isEmpty())
                 throw SettingsError("receipt-queue: the queue name is empty");
             s.receiptQueue = v.trimmed();
         }},
        {"documento-fiscal", "Documento fiscal emitido neste computador: sat (padrão) ou nfce",
         [](Settings &s, const QString &v) {
             const QString value = v.trimmed().toLower();
             if (value == QLatin1String("sat"))
                 s.fiscalDocument = Settings::FiscalDocument::Sat;
             else if (value == QLatin1String("nfce"))
                 s.fiscalDocument = Settings::FiscalDocument::Nfce;
             else
                 throw SettingsError("documento-fiscal: not sat or nfce: " + v.toStdString());
         }},
        {"nfce-serie", "Série das NFC-e deste computador (1 a 999; padrão 1)",
         [](Settings &s, const QString &v) {
             bool ok = false;
             const int serie = v.trimmed().toInt(&ok);
             if (!ok || serie < 1 || serie > 999)
                 throw SettingsError("nfce-serie: not a series from 1 to 999: " + v.toStdString());
             s.nfceSerie = serie;
         }},
        {"nfce-qrcode-versao", "Versão do QR Code da NFC-e (2 ou 3; padrão 2)",
         [](Settings &s, const QString &v) {
             if (v.trimmed() != QLatin1String("2") && v.trimmed() != QLatin1String("3"))
                 throw SettingsError("nfce-qrcode-versao: not 2 or 3: " + v.toStdString());
             s.nfceQrCodeVersion = v.trimmed().toInt();
         }},
        {"nfce-qrcode-url", "Endereço do QR Code da NFC-e (padrão: o de SP para o ambiente)",
         [](Settings &s, const QString &v) {
             s.nfceQrCodeUrl = parseUrl(v, "nfce-qrcode-url").toString();
         }},
        {"nfce-consulta-url",
         "Endereço de consulta pela chave da NFC-e (padrão: o de SP para o ambiente)",
         [](Settings &s, const QString &v) {
             s.nfceConsultUrl = parseUrl(v, "nfce-consulta-url").toString();
         }},
        {"nfce-endereco",
         "Endereço do emitente da NFC-e: logradouro|número|bairro|código IBGE do "
         "município|município|CEP",
         [](Settings &s, const QString &v) {
             if (v.split(QLatin1Char('|')).size() != 6)
                 throw SettingsError("nfce-endereco: expected six parts separated by |: "
                                     + v.toStdString());
             s.nfceAddress = v;
         }},
        {"nfce-resp-tec", "Responsável técnico da NFC-e: CNPJ|contato|e-mail|telefone",
         [](Settings &s, const QString &v) {
             if (!v.isEmpty() && v.split(QLatin1Char('|')).size() != 4)
                 throw SettingsError("nfce-resp-tec: expected four parts separated by |: "
                                     + v.toStdString());
             s.nfceTechnicalContact = v;
         }},
        {"nfce-crt",
         "Regime tributário da NFC-e quando o back office não o envia: 1 Simples Nacional "
         "(padrão), 4 MEI",
         [](Settings &s, const QString &v) {
             const QString t = v.trimmed();
             if (t != QLatin1String("1") && t != QLatin1String("2") && t != QLatin1String("3")
                 && t != QLatin1String("4"))
                 throw SettingsError("nfce-crt: not 1, 2, 3 or 4: " + v.toStdString());
             s.nfceCrt = t.toInt();
         }},
        {"nfce-p-ibs-sn",
         "Alíquota efetiva do IBS no Simples Nacional, em %, do PGDAS-D (ex.: 0.0068)",
         [](Settings &s, const QString &v) {
             s.nfcePIbsSn = simplesRate(v, "nfce-p-ibs-sn");
         }},
        {"nfce-p-cbs-sn",
         "Alíquota efetiva da CBS no Simples Nacional, em %, do PGDAS-D (ex.: 0.6132)",
         [](Settings &s, const QString &v) {
             s.nfcePCbsSn = simplesRate(v, "nfce-p-cbs-sn");
         }},
        {"nfce-cativsn",
         "Atividade do Simples (cAtivSN) dos produtos sem código próprio: 01 (padrão), 02, 03, "
         "04 ou 90",
         [](Settings &s, const QString &v) {
             static const QStringList codes {QStringLiteral("01"), QStringLiteral("02"),
                                             QStringLiteral("03"), QStringLiteral("04"),
                                             QStringLiteral("90")};
             if (!codes.contains(v.trimmed()))
                 throw SettingsError("nfce-cativsn: not 01, 02, 03, 04 or 90: " + v.toStdString());
             s.nfceCAtivSn = v.trimmed();
         }},
        {"nfce-ibscbs-cst", "CST do IBS/CBS dos produtos sem código próprio (padrão 000)",
         [](Settings &s, const QString &v) {
             static const QRegularExpression pattern(QStringLiteral("^[0-9]{3}$"));
             if (!pattern.match(v.trimmed()).hasMatch())
                 throw SettingsError("nfce-ibscbs-cst: not three digits: " + v.toStdString());
             s.nfceIbsCbsCst = v.trimmed();
         }},
        {"nfce-cclasstrib",
         "Classificação tributária (cClassTrib) dos produtos sem código próprio (padrão 000001)",
         [](Settings &s, const QString &v) {
             static const QRegularExpression pattern(QStringLiteral("^[0-9]{6}$"));
             if (!pattern.match(v.trimmed()).hasMatch())
                 throw SettingsError("nfce-cclasstrib: not six digits: " + v.toStdString());
             s.nfceCClassTrib = v.trimmed();
         }},
        {"nfce-ibscbs-desde",
         "Dia (AAAA-MM-DD) a partir do qual a NFC-e leva os grupos do IBS/CBS (padrão "
         "2027-03-01)",
         [](Settings &s, const QString &v) {
             const QDate day = QDate::fromString(v.trimmed(), Qt::ISODate);
             if (!day.isValid() || v.trimmed().size() != 10)
                 throw SettingsError("nfce-ibscbs-desde: not a date YYYY-MM-DD: "
                                     + v.toStdString());
             s.nfceIbsCbsSince = day;
         }},
        {"sefaz-url",
         "Endereço dos serviços da NFC-e até /ws (padrão: o da SEFAZ-SP para o ambiente)",
         [](Settings &s, const QString &v) {
             const QUrl url = parseUrl(v, "sefaz-url");
             // The shop's certificate and its notes go nowhere in the clear: plain http only
             // to this machine (the stand-in of trials).
             if (!isAllowedServiceUrl(url))
                 throw SettingsError("sefaz-url: https is required (http only to this "
                                     "machine): "
                                     + v.toStdString());
             s.sefazUrl = url.toString();
         }},
        {"sefaz-ca", "Arquivo PEM de certificados confiáveis a mais para os serviços da NFC-e",
         [](Settings &s, const QString &v) {
             // Read now, so that a file that is missing or holds no certificate stops the start
             // with its reason instead of failing the first sale.
             if (!v.isEmpty()) {
                 QFile file(v);
                 if (!file.open(QIODevice::ReadOnly))
                     throw SettingsError("sefaz-ca: cannot read " + v.toStdString() + ": "
                                         + file.errorString().toStdString());
                 if (file.size() > 1024 * 1024
                     || QSslCertificate::fromData(file.read(1024 * 1024), QSsl::Pem).isEmpty())
                     throw SettingsError("sefaz-ca: no PEM certificate in " + v.toStdString());
             }
             s.sefazCaFile = v;
         }},
        {"sefaz-conexao-ms", "Prazo para conectar aos serviços da NFC-e, em ms (padrão 10000)",
         [](Settings &s, const QString &v) {
             bool ok = false;
             const int ms = v.trimmed().toInt(&ok);
             if (!ok || ms < 100 || ms > 300000)
                 throw SettingsError("sefaz-conexao-ms: not 100 to 300000: " + v.toStdString());
             s.sefazConnectTimeoutMs = ms;
         }},
        {"sefaz-prazo-ms", "Prazo de cada pedido aos serviços da NFC-e, em ms (padrão 30000)",
         [](Settings &s, const QString &v) {
             bool ok = false;
             const int ms = v.trimmed().toInt(&ok);
             if (!ok || ms < 100 || ms > 600000)
                 throw SettingsError("sefaz-prazo-ms: not 100 to 600000: " + v.toStdString());
             s.sefazDeadlineMs = ms;
         }},
};

} // namespace

Settings Settings::defaults()
{
    Settings s;
    s.apiBaseUrl = QUrl(QString::fromUtf8(build::kApiBaseUrl));
    s.updateFeedUrl = QUrl(QString::fromUtf8(build::kUpdateFeedUrl));
    s.softwareHouseCnpj = QString::fromUtf8(build::kSoftwareHouseCnpj);
    // The values the SAT development kits accept; a shop's own test kit may need others.
    s.testSoftwareHouseCnpj = QStringLiteral("16716114000172");
    s.testSignAc = QStringLiteral("ORW-RMB ELTWUQL HW QTMZII G JXBGQLGTVN WY SAT");
    s.testIssuerCnpj = QStringLiteral("08238299000129");
    s.testIssuerIe = QStringLiteral("149392863111");
    s.receiptQueue = QStringLiteral("BALCOR_ELGIN");
    return s;
}

Settings Settings::load(const QStringList &arguments, const QString &iniPath)
{
    Settings s = defaults();
    if (!iniPath.isEmpty() && QFileInfo::exists(iniPath)) {
        QSettings ini(iniPath, QSettings::IniFormat);
        if (ini.status() != QSettings::NoError)
            throw SettingsError("cannot read " + iniPath.toStdString());
        for (const Option &o : kOptions) {
            const QString key = QString::fromLatin1(o.name);
            if (ini.contains(key))
                o.apply(s, ini.value(key).toString());
        }
    }

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const Option &o : kOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(o.name), QString::fromUtf8(o.help),
                                            QStringLiteral("valor")));
    if (!parser.parse(arguments))
        throw SettingsError(parser.errorText().toStdString());
    for (const Option &o : kOptions) {
        const QString key = QString::fromLatin1(o.name);
        if (parser.isSet(key))
            o.apply(s, parser.value(key));
    }
    return s;
}

QString Settings::helpText()
{
    QString text = QStringLiteral("Opções (também aceitas em balcor-emissor.ini, ao lado do "
                                  "executável, como nome=valor):\n");
    for (const Option &o : kOptions)
        text += QStringLiteral("  --") + QString::fromLatin1(o.name) + QStringLiteral("=VALOR  ")
                + QString::fromUtf8(o.help) + QLatin1Char('\n');
    return text;
}

const Settings &Settings::current()
{
    return currentSettings();
}

void Settings::setCurrent(const Settings &settings)
{
    currentSettings() = settings;
}

QString storeFolder(const Settings &settings)
{
    return settings.storeDirectory.isEmpty() ? AppFolders::documents() : settings.storeDirectory;
}

QString storeName()
{
    return QStringLiteral("balcor_emissor");
}

} // namespace balcor
