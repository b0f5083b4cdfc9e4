#include "controllers/fiscal_panel_controller.h"

#include "platform/local_store.h"
#include "services/nfce/a1_certificate.h"
#include "services/nfce/certificate_store.h"
#include "services/nfce/ibs_cbs.h"
#include "services/nfce/sefaz_client.h"
#include "services/off_thread.h"
#include "services/settings.h"
#include "services/storage_service.h"

#include <QDebug>
#include <QFile>
#include <QLocale>
#include <QPointer>

#include <algorithm>
#include <memory>

using namespace Qt::StringLiterals;

namespace balcor {

namespace {

using nfce::A1Certificate;
using nfce::CertificateCheck;
using nfce::CertificateError;
using nfce::CertificateStore;

// What the state says reaches the screen as one short line of plain text.
constexpr qsizetype kMaxAnswerText = 300;

QString oneLine(QString text)
{
    for (QChar &c : text)
        if (c.category() == QChar::Other_Control)
            c = u' ';
    text = text.simplified();
    if (text.size() > kMaxAnswerText)
        text = text.left(kMaxAnswerText) + u'…';
    return text;
}

// A certificate opened and checked on a worker thread.
struct CheckedCertificate
{
    QByteArray pkcs12;
    FiscalPanelController::CertificateInfo info;
    CertificateCheck check;
    std::optional<A1Certificate> certificate;
};

CheckedCertificate openAndCheck(const QByteArray &pkcs12, const QByteArray &password,
                                const QString &unitCnpj, const QDateTime &now)
{
    nfce::loadOpenSslProviders();
    CheckedCertificate out;
    out.pkcs12 = pkcs12;
    A1Certificate certificate = A1Certificate::fromPkcs12(pkcs12, password);
    out.check = certificate.check(unitCnpj, now);
    out.info = {certificate.subject(), certificate.cnpj(), certificate.notAfter(),
                out.check.warning};
    out.certificate = std::move(certificate);
    return out;
}

QString sentence(QString text)
{
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    if (!text.endsWith(u'.'))
        text += u'.';
    return text;
}

QString refusalText(const CertificateCheck &check)
{
    QStringList lines;
    for (const QString &problem : check.problems)
        lines << sentence(problem);
    return lines.join(u'\n');
}

} // namespace

FiscalPanelController::FiscalPanelController(QObject *parent, Clock clock)
    : QObject(parent)
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
    connect(&FiscalJournal::instance(), &FiscalJournal::changed, this,
            &FiscalPanelController::changed);
}

FiscalPanelController::Document FiscalPanelController::documentOf(const Settings &settings)
{
    // The setting documento-fiscal chooses it; a PC that has none stays on SAT, as before.
    return settings.fiscalDocument == Settings::FiscalDocument::Nfce ? Document::Nfce
                                                                     : Document::Sat;
}

QString FiscalPanelController::documentText(Document document)
{
    return document == Document::Nfce ? u"NFC-e (modelo 65)"_s : u"CF-e SAT"_s;
}

FiscalPanelController::Document FiscalPanelController::document() const
{
    return documentOf(Settings::current());
}

int FiscalPanelController::serie() const
{
    return Settings::current().nfceSerie;
}

qint64 FiscalPanelController::nextNumber() const
{
    try {
        return FiscalJournal::nextNumber(serie());
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the next NFC-e number could not be read:" << e.what();
        return 0;
    }
}

FiscalPanelController::IbsCbsLines
FiscalPanelController::ibsCbsLines(const Unit &unit, const Settings &settings, const QDate &today)
{
    using nfce::Source;
    const nfce::IbsCbsTerms terms = nfce::ibsCbsTermsOf(unit, settings);
    const auto from = [](Source source, const char *setting) -> QString {
        return source == Source::BackOffice ? u"back office"_s
                                            : u"configuração "_s + QLatin1String(setting);
    };
    IbsCbsLines lines;
    lines.regime = terms.regimeText() + u" — "_s + from(terms.crtSource, "nfce-crt");
    const auto rate = [&](const char *tax, const std::optional<qint64> &value, Source source,
                          const char *setting) -> QString {
        return QLatin1String(tax) + u' '
                + (value ? nfce::simplesRateText(*value).replace(u'.', u',') + u" % ("_s
                                   + from(source, setting) + u')'
                         : u"não informada"_s);
    };
    if (terms.crt == 4)
        lines.rates = u"não se aplicam (o MEI não informa IBS/CBS na NFC-e)"_s;
    else
        lines.rates = rate("IBS", terms.pIbs, terms.pIbsSource, "nfce-p-ibs-sn") + u"; "_s
                + rate("CBS", terms.pCbs, terms.pCbsSource, "nfce-p-cbs-sn");
    const QString day
            = QLocale(QLocale::Portuguese, QLocale::Brazil).toString(terms.since, u"dd/MM/yyyy"_s);
    lines.since = day
            + (terms.groupsOn(today) ? u" (em vigor)"_s : u" (configuração nfce-ibscbs-desde)"_s);
    if (const QString refusal = nfce::regimeRefusal(unit, settings); !refusal.isEmpty()) {
        lines.missing = refusal;
    } else if (const QStringList missing = terms.missing(); !missing.isEmpty()) {
        lines.missing = (terms.groupsOn(today) ? u"As notas saem"_s
                                               : u"A partir de "_s + day + u" as notas sairão"_s)
                + u" sem os valores do Simples (gTribSN): "_s + missing.join(u"; "_s) + u'.';
    }
    return lines;
}

FiscalPanelController::IbsCbsLines FiscalPanelController::ibsCbsLines() const
{
    const QDateTime now = m_clock();
    return ibsCbsLines(signedInUnit().value_or(Unit()), Settings::current(),
                       now.toOffsetFromUtc(-3 * 3600).date());
}

std::optional<Unit> FiscalPanelController::signedInUnit()
{
    try {
        const StoreValue value = StorageService::storage().get(QString(StoreKey::unit));
        if (value.isNothing() || !value.asRecord<Unit>())
            return std::nullopt;
        return *value.asRecord<Unit>();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QCoro::Task<> FiscalPanelController::loadCertificate()
{
    QPointer<FiscalPanelController> self(this);
    std::optional<CertificateStore::Kept> kept;
    try {
        kept = CertificateStore::kept(StorageService::storage());
    } catch (const std::exception &e) {
        certificate.reset();
        certificateProblem = u"Os dados do certificado não puderam ser lidos."_s;
        qWarning().noquote() << "balcor: the kept certificate could not be read:" << e.what();
        Q_EMIT changed();
        co_return;
    }
    if (!kept) {
        certificate.reset();
        certificateProblem.clear();
        Q_EMIT changed();
        co_return;
    }
    loadingCertificate = true;
    Q_EMIT changed();
    const std::optional<Unit> unit = signedInUnit();
    const QString unitCnpj = unit ? unit->federalTaxId.value_or(QString()) : QString();
    auto future = startOffThread([kept = *kept, unitCnpj, now = m_clock()] {
        return openAndCheck(kept.pkcs12, kept.password, unitCnpj, now);
    });
    const auto outcome = co_await future;
    if (!self)
        co_return;
    loadingCertificate = false;
    try {
        const CheckedCertificate checked = takeResult(outcome);
        certificate = checked.info;
        certificateProblem = refusalText(checked.check);
    } catch (const CertificateError &e) {
        certificate.reset();
        certificateProblem = u"O certificado instalado não pode ser lido: "_s + e.message()
                + u". Instale-o de novo."_s;
    } catch (const std::exception &e) {
        certificate.reset();
        certificateProblem = u"O certificado instalado não pode ser lido."_s;
        qWarning().noquote() << "balcor: the kept certificate could not be opened:" << e.what();
    }
    Q_EMIT changed();
}

QCoro::Task<bool> FiscalPanelController::installCertificate(QString path, QByteArray password)
{
    if (installing)
        co_return false;
    QPointer<FiscalPanelController> self(this);
    installError.clear();
    const std::optional<Unit> unit = signedInUnit();
    const QString unitCnpj = unit ? unit->federalTaxId.value_or(QString()) : QString();
    if (unitCnpj.isEmpty()) {
        installError = u"Nenhuma unidade com CNPJ está conectada: entre no sistema com a unidade "
                       u"antes de instalar o certificado."_s;
        Q_EMIT changed();
        co_return false;
    }
    if (path.isEmpty()) {
        installError = u"Escolha o arquivo do certificado (.pfx ou .p12)."_s;
        Q_EMIT changed();
        co_return false;
    }
    installing = true;
    Q_EMIT changed();

    auto future = startOffThread([path, password, unitCnpj, now = m_clock()] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw CertificateError(
                    QString(u"não foi possível abrir o arquivo: "_s + file.errorString())
                            .toStdString());
        const QByteArray bytes = file.read(maxCertificateBytes + 1);
        if (bytes.size() > maxCertificateBytes)
            throw CertificateError("o arquivo é grande demais para um certificado A1");
        return openAndCheck(bytes, password, unitCnpj, now);
    });
    const auto outcome = co_await future;
    if (!self)
        co_return false;

    std::optional<CheckedCertificate> checked;
    try {
        checked = takeResult(outcome);
    } catch (const CertificateError &e) {
        installError = sentence(e.message());
    } catch (const std::exception &e) {
        installError = u"O certificado não pôde ser lido."_s;
        qWarning().noquote() << "balcor: a certificate could not be read:" << e.what();
    }
    if (checked && !checked->check.accepted)
        installError = refusalText(checked->check);
    if (!installError.isEmpty()) {
        installing = false;
        Q_EMIT changed();
        co_return false;
    }

    // Put on this thread (the store's values live here), then wait for the disk on another.
    LocalStore &store = StorageService::storage();
    const int failedBefore = store.failedWrites();
    try {
        CertificateStore::keep(store, checked->pkcs12, password);
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the certificate could not be kept:" << e.what();
        installing = false;
        installError = u"Não foi possível gravar o certificado nos dados locais."_s;
        Q_EMIT changed();
        co_return false;
    }
    auto written = startOffThread([flush = store.flusher()] {
        flush();
        return true;
    });
    const auto flushed = co_await written;
    if (!self)
        co_return false;
    installing = false;
    if (flushed.index() == 0 || StorageService::storage().failedWrites() != failedBefore) {
        installError = u"Não foi possível gravar o certificado nos dados locais."_s;
        Q_EMIT changed();
        co_return false;
    }
    certificate = checked->info;
    certificateProblem.clear();
    Q_EMIT changed();
    co_return true;
}

QCoro::Task<> FiscalPanelController::queryStatus()
{
    if (queryingStatus)
        co_return;
    QPointer<FiscalPanelController> self(this);
    queryingStatus = true;
    statusAvailable = false;
    statusText = u"Consultando…"_s;
    Q_EMIT changed();

    auto finish = [&](QString text, bool available) {
        queryingStatus = false;
        statusText = std::move(text);
        statusAvailable = available;
        Q_EMIT changed();
    };

    std::optional<CertificateStore::Kept> kept;
    try {
        kept = CertificateStore::kept(StorageService::storage());
    } catch (const std::exception &) { }
    if (!kept) {
        finish(u"Instale o certificado A1: o serviço da SEFAZ só atende quem o apresenta."_s,
               false);
        co_return;
    }
    const std::optional<Unit> unit = signedInUnit();
    const int tpAmb = unit && unit->envId == 1 ? 1 : 2;
    nfce::SefazEndpoint endpoint;
    try {
        endpoint = nfce::SefazEndpoint::fromSettings(Settings::current(), tpAmb);
    } catch (const std::exception &e) {
        finish(u"Serviço indisponível: "_s + oneLine(QString::fromUtf8(e.what())), false);
        co_return;
    }

    auto opened = startOffThread([kept = *kept] {
        nfce::loadOpenSslProviders();
        return A1Certificate::fromPkcs12(kept.pkcs12, kept.password);
    });
    const auto openedOutcome = co_await opened;
    if (!self)
        co_return;
    std::optional<A1Certificate> a1;
    try {
        a1 = takeResult(openedOutcome);
    } catch (const CertificateError &e) {
        finish(u"O certificado instalado não pode ser lido: "_s + e.message() + u'.', false);
        co_return;
    }

    // The client lives until its answer is in, even if the panel closes meanwhile.
    auto client = std::make_shared<nfce::SefazClient>(*a1, endpoint);
    nfce::SefazResult result;
    try {
        result = co_await client->status();
    } catch (const std::exception &e) {
        // Reported as no answer at all: the panel never stays "Consultando…".
        result.outcome = nfce::SefazOutcome::Unavailable;
        result.detail = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    const QString when
            = u" (consultado às "_s + m_clock().toLocalTime().toString(u"HH:mm:ss"_s) + u')';
    const QString answer = result.answer.cStat != 0
            ? QString::number(result.answer.cStat) + u" – "_s + oneLine(result.answer.xMotivo)
            : QString();
    const QString clock = nfce::SefazClient::clockWarning();
    if (result.outcome == nfce::SefazOutcome::ServerNotTrusted)
        finish(u"O certificado do servidor da SEFAZ não confere"_s + when, false);
    else if (result.outcome == nfce::SefazOutcome::Authorised)
        finish(answer + when + (clock.isEmpty() ? QString() : u". "_s + clock), true);
    else if (result.outcome == nfce::SefazOutcome::Unavailable)
        finish(u"Serviço indisponível"_s + (answer.isEmpty() ? QString() : u": "_s + answer) + when,
               false);
    else
        finish(answer.isEmpty() ? u"Serviço indisponível"_s + when : answer + when, false);
    if (!result.detail.isEmpty())
        qWarning().noquote() << "balcor: NFC-e status:" << result.detail;
}

FiscalJournal::Summary FiscalPanelController::journalSummary() const
{
    try {
        return FiscalJournal::summary();
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the fiscal journal could not be read:" << e.what();
        return {};
    }
}

std::vector<FiscalPanelController::QueuedNote> FiscalPanelController::contingencyQueue() const
{
    std::vector<QueuedNote> queue;
    try {
        queue = FiscalJournal::contingencyQueue();
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: the fiscal journal could not be read:" << e.what();
        return queue;
    }
    // Ages on the panel's clock (the tests' fixed instant), oldest first.
    const QDateTime now = m_clock();
    for (QueuedNote &note : queue) {
        note.ageSeconds = std::max<qint64>(0, note.issuedAt.secsTo(now));
        note.late = note.ageSeconds >= qint64(lateAfterHours) * 3600;
        note.lastError = oneLine(note.lastError);
    }
    std::stable_sort(queue.begin(), queue.end(), [](const QueuedNote &a, const QueuedNote &b) {
        return a.issuedAt < b.issuedAt;
    });
    return queue;
}

QCoro::Task<> FiscalPanelController::transmitNow()
{
    if (transmitting)
        co_return;
    QPointer<FiscalPanelController> self(this);
    transmitting = true;
    Q_EMIT changed();
    co_await FiscalJournal::reconcile(true);
    if (!self)
        co_return;
    transmitting = false;
    Q_EMIT changed();
}

QString FiscalPanelController::ageText(qint64 seconds)
{
    const qint64 minutes = seconds / 60;
    if (minutes < 1)
        return u"menos de 1 min"_s;
    if (minutes < 60)
        return QString::number(minutes) + u" min"_s;
    const qint64 hours = minutes / 60;
    const qint64 rest = minutes % 60;
    return QString::number(hours) + u" h"_s
            + (rest ? u" "_s + QString::number(rest) + u" min"_s : QString());
}

} // namespace balcor
