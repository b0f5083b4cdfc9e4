#include "services/sat_service.h"

#include "models/errors.h"
#include "models/sale.h"
#include "models/store_value.h"
#include "platform/app_folders.h"
#include "platform/local_store.h"
#include "platform/sat_library.h"
#include "services/nfc_service.h"
#include "services/storage_service.h"
#include "services/text_decoding.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace balcor {

using namespace Qt::StringLiterals;

SatError::SatError(Reason reason, const QString &message, QString detail)
    : std::runtime_error(message.toStdString())
    , m_reason(reason)
    , m_detail(std::move(detail))
{ }

bool SatAnswer::contains(QStringView name) const
{
    return find(name).has_value();
}

QString SatAnswer::value(QStringView name) const
{
    return find(name).value_or(QString());
}

std::optional<QString> SatAnswer::find(QStringView name) const
{
    for (const auto &[key, text] : m_fields) {
        if (key == name)
            return text;
    }
    return std::nullopt;
}

void SatAnswer::insert(const QString &name, const QString &value)
{
    for (auto &[key, text] : m_fields) {
        if (key == name) {
            text = value;
            return;
        }
    }
    m_fields.append({name, value});
}

namespace {

Unit storedUnit()
{
    const StoreValue value = StorageService::storage().get(QString(StoreKey::unit));
    if (value.isNothing())
        throw SatError(SatError::Reason::NoUnit,
                       u"no signed-in unit in the local store (key \"unit\")"_s);
    return *value.asRecord<Unit>();
}

SatService::RandomSource orSystemRandom(SatService::RandomSource random)
{
    if (random)
        return random;
    // The global generator is seeded by the system and safe to share between threads.
    return [](quint32 bound) {
        return QRandomGenerator::global()->bounded(bound);
    };
}

QList<int> storedSessions(const StoreValue &value)
{
    QList<int> sessions;
    // Anything else under the key (a value from an older layout) counts as no history rather
    // than stopping every emission of the shop.
    if (value.kind() != StoreValue::Kind::List)
        return sessions;
    for (const StoreValue &item : *value.asList()) {
        if (item.kind() == StoreValue::Kind::Int)
            sessions.append(static_cast<int>(std::clamp<qint64>(item.asInt(), 0, INT_MAX)));
    }
    return sessions;
}

StoreValue sessionsValue(const QList<int> &sessions)
{
    auto items = std::make_shared<StoreList>();
    items->reserve(sessions.size());
    for (const int number : sessions)
        items->push_back(StoreValue::integer(number));
    return StoreValue::list(std::move(items));
}

template<class Function>
Function exported(const SatLibrary &library, const char *name)
{
    const QFunctionPointer function = library.resolve(name);
    if (!function)
        throw SatError(SatError::Reason::MissingFunction,
                       u"the SAT library "_s + library.path() + u" does not export "_s
                               + QLatin1String(name));
    return reinterpret_cast<Function>(function);
}

// Copies the answer out at once: it belongs to the library and the next call on this thread may
// overwrite it.
QByteArray copyAnswer(const char *answer, const char *function)
{
    if (!answer)
        throw SatError(SatError::Reason::NullAnswer,
                       QLatin1String(function) + u" answered with a null pointer"_s);
    return {answer, static_cast<qsizetype>(std::strlen(answer))};
}

QString requireAccessKey(const Sale &sale)
{
    if (!sale.accessKey || sale.accessKey->isEmpty())
        throw SatError(SatError::Reason::NoAccessKey, u"the sale to cancel has no access key"_s);
    return *sale.accessKey;
}

} // namespace

SatService::SatService()
    : SatService(RandomSource {})
{ }

SatService::SatService(RandomSource random)
    : m_unit(storedUnit())
    , m_random(orSystemRandom(std::move(random)))
{
    openLibrary(installedLibraryPath(m_unit.envId));
}

QString SatService::installedLibraryPath(std::optional<qint64> envId)
{
    const QString path = libraryPath(envId, QDir::toNativeSeparators(AppFolders::program()));
    const QString oldPath = libraryPath(envId, QDir::toNativeSeparators(QDir::currentPath()));
    if (!QFileInfo::exists(path) && oldPath != path && QFileInfo::exists(oldPath)) {
        // An installation that relied on the working directory learns at once what to move.
        throw SatError(SatError::Reason::LibraryNotFound,
                       u"O arquivo "_s + path + u" não foi encontrado (há um em "_s + oldPath
                               + u"; mova-o para junto do programa)"_s);
    }
    return path;
}

QString SatService::libraryPathFor(const Unit &unit)
{
    // The rule's folders are relative to the program's own folder: resolved against the working
    // directory, whoever starts the program (a shortcut's "Start in", a prompt, a Run key) would
    // choose the library that receives the activation code. QDir reports "/" separators on
    // Windows too; the path rule is written in native ones.
    return libraryPath(unit.envId, QDir::toNativeSeparators(AppFolders::program()));
}

SatService::SatService(Unit unit, const QString &libraryPath, RandomSource random)
    : m_unit(std::move(unit))
    , m_random(orSystemRandom(std::move(random)))
{
    openLibrary(libraryPath);
}

SatService::~SatService() = default;

void SatService::openLibrary(const QString &path)
{
    QString reason;
    m_library = SatLibrary::open(path, &reason);
    if (!m_library)
        throw SatError(SatError::Reason::LibraryNotFound,
                       u"O arquivo "_s + path + u" não foi encontrado"_s, reason);
}

QString SatService::libraryPath() const
{
    return m_library->path();
}

QString SatService::activationCodeText() const
{
    return m_unit.satActivationCode.value_or(u"null"_s);
}

SatAnswer SatService::enviarDados(const QString &activationCode, const QString &saleDocument)
{
    const int session = nextSessionNumber();
    return enviarDados(session, activationCode, saleDocument);
}

SatAnswer SatService::CancelarUltimaVenda(const Sale &sale)
{
    return CancelarUltimaVenda(sale, NfcService::cancelXml(requireAccessKey(sale)));
}

SatAnswer SatService::CancelarUltimaVenda(const Sale &sale, const QString &cancelDocument)
{
    const QString accessKey = requireAccessKey(sale);
    const int session = nextSessionNumber();
    return CancelarUltimaVenda(session, accessKey, cancelDocument);
}

int SatService::nextSessionNumber()
{
    const int session = recordNextSessionNumber();
    // On disk before the device sees the number: a call that never returns (the program is
    // killed while the device hangs) must not let the number be drawn again after a restart.
    StorageService::storage().flush();
    return session;
}

int SatService::recordSessionNumber()
{
    LocalStore &store = StorageService::storage();
    QList<int> recent = storedSessions(store.get(QString(sessionsKey)));
    const int session = drawSessionNumber(recent, orSystemRandom({}));
    store.put(QString(sessionsKey), sessionsValue(rememberSession(std::move(recent), session)));
    return session;
}

int SatService::recordNextSessionNumber()
{
    LocalStore &store = StorageService::storage();
    QList<int> recent = storedSessions(store.get(QString(sessionsKey)));
    const int session = drawSessionNumber(recent, m_random);
    store.put(QString(sessionsKey), sessionsValue(rememberSession(std::move(recent), session)));
    return session;
}

SatAnswer SatService::enviarDados(int sessionNumber, const QString &activationCode,
                                  const QString &saleDocument) const
{
    const auto send
            = exported<SatLibrary::EnviarDadosVendaFunction>(*m_library, "EnviarDadosVenda");
    // Copies of our own: the vendor's signature takes writable buffers.
    QByteArray code = activationCode.toUtf8();
    QByteArray document = saleDocument.toUtf8();
    const QByteArray raw
            = copyAnswer(send(sessionNumber, code.data(), document.data()), "EnviarDadosVenda");
    return parseAnswer(raw);
}

SatAnswer SatService::CancelarUltimaVenda(int sessionNumber, const QString &accessKey,
                                          const QString &cancelDocument) const
{
    const auto cancel
            = exported<SatLibrary::CancelarUltimaVendaFunction>(*m_library, "CancelarUltimaVenda");
    const QString activationCode = activationCodeText();
    QByteArray code = activationCode.toUtf8();
    QByteArray key = QString(u"CFe"_s + accessKey).toUtf8();
    QByteArray document = cancelDocument.toUtf8();
    const QByteArray raw = copyAnswer(
            cancel(sessionNumber, code.data(), key.data(), document.data()), "CancelarUltimaVenda");

    const QString text = TextDecoding::fromUtf8OrWindows1252(raw);
    // The answer is the only trace of a cancellation the back office may never learn about, so
    // it goes out whole, before anything below can fail; the activation code is a secret and
    // never does, even if a library echoes it.
    QString logged = text;
    if (!activationCode.isEmpty())
        logged.replace(activationCode, u"********"_s);
    std::fprintf(stderr, "balcor: SAT CancelarUltimaVenda answer: %s\n", qUtf8Printable(logged));
    std::fflush(stderr);

    SatAnswer answer = splitAnswer(text);
    decodeDocument(answer);
    return answer;
}

QString SatService::libraryPath(std::optional<qint64> envId, const QString &currentDirectory,
                                Platform platform)
{
    const bool windows = platform == Platform::Windows;
    const QChar separator = windows ? u'\\' : u'/';
    const QString file = windows ? u"libsatid.dll"_s : u"libsatid.so"_s;
    QString directory = currentDirectory;
    // A root folder ("C:\", "/") is the only one the system reports with a trailing separator.
    if (directory.endsWith(separator))
        directory.chop(1);
    if (envId == 1)
        return directory + separator + u"data"_s + separator + assetFolder + separator + u"dlls"_s
                + separator + file;
    return directory + separator + u"dlls"_s + separator + file;
}

SatAnswer SatService::parseAnswer(QByteArrayView raw)
{
    return splitAnswer(TextDecoding::fromUtf8OrWindows1252(raw));
}

SatAnswer SatService::splitAnswer(const QString &text)
{
    static const QStringList names = QString(fieldNames).split(u'|');
    QStringList values = text.split(u'|', Qt::KeepEmptyParts);
    // Some libraries end their answer with "|": empty fields past the last name carry nothing.
    while (values.size() > names.size() && values.last().isEmpty())
        values.removeLast();
    if (values.size() > names.size())
        throw SatError(SatError::Reason::TooManyFields,
                       u"the SAT answer has "_s + QString::number(values.size())
                               + u" fields; at most "_s + QString::number(names.size())
                               + u" are known"_s);
    SatAnswer answer;
    for (qsizetype i = 0; i < values.size(); ++i)
        answer.insert(names[i], values[i]);
    return answer;
}

void SatService::decodeDocument(SatAnswer &answer)
{
    const std::optional<QString> document = answer.find(u"arquivoCFeBase64");
    if (!document || document->size() <= minimumDocumentLength)
        return;
    try {
        answer.insert(u"xml"_s, TextDecoding::documentFromBase64(*document));
    } catch (const FormatError &e) {
        throw SatError(SatError::Reason::BadDocument,
                       u"arquivoCFeBase64 of the cancellation: "_s + QString::fromUtf8(e.what()));
    }
}

int SatService::drawSessionNumber(const QList<int> &recent, const RandomSource &random)
{
    std::vector<int> excluded;
    for (const int number : recent) {
        if (number >= firstSessionNumber && number <= lastSessionNumber)
            excluded.push_back(number);
    }
    std::sort(excluded.begin(), excluded.end());
    excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());

    // Draw the position among the numbers still allowed, then step over the excluded ones that
    // lie at or below it: one draw, uniform, and no retry loop to bound.
    const auto allowed = static_cast<quint32>(lastSessionNumber - firstSessionNumber + 1
                                              - static_cast<int>(excluded.size()));
    const quint32 position = random(allowed) % allowed;
    int number = firstSessionNumber + static_cast<int>(position);
    for (const int taken : excluded) {
        if (taken > number)
            break;
        ++number;
    }
    return number;
}

QList<int> SatService::rememberSession(QList<int> recent, int sessionNumber)
{
    recent.append(sessionNumber);
    if (recent.size() > rememberedSessions)
        recent.remove(0, recent.size() - rememberedSessions);
    return recent;
}

QByteArray SatService::sendSaleRaw(int sessionNumber, const QString &activationCode,
                                   const QString &saleDocument) const
{
    const auto send
            = exported<SatLibrary::EnviarDadosVendaFunction>(*m_library, "EnviarDadosVenda");
    QByteArray code = activationCode.toUtf8();
    QByteArray document = saleDocument.toUtf8();
    return copyAnswer(send(sessionNumber, code.data(), document.data()), "EnviarDadosVenda");
}

QByteArray SatService::cancelRaw(int sessionNumber, const QString &activationCode,
                                 const QString &accessKey, const QString &cancelDocument) const
{
    const auto cancel
            = exported<SatLibrary::CancelarUltimaVendaFunction>(*m_library, "CancelarUltimaVenda");
    QByteArray code = activationCode.toUtf8();
    QByteArray key = QString(u"CFe"_s + accessKey).toUtf8();
    QByteArray document = cancelDocument.toUtf8();
    return copyAnswer(cancel(sessionNumber, code.data(), key.data(), document.data()),
                      "CancelarUltimaVenda");
}

QByteArray SatService::consultarNumeroSessao(int sessionNumber, const QString &activationCode,
                                             int queriedSession) const
{
    const auto query = exported<SatLibrary::ConsultarNumeroSessaoFunction>(*m_library,
                                                                           "ConsultarNumeroSessao");
    QByteArray code = activationCode.toUtf8();
    return copyAnswer(query(sessionNumber, code.data(), queriedSession), "ConsultarNumeroSessao");
}

QByteArray SatService::consultarSat(int sessionNumber) const
{
    const auto query = exported<SatLibrary::ConsultarSATFunction>(*m_library, "ConsultarSAT");
    return copyAnswer(query(sessionNumber), "ConsultarSAT");
}

} // namespace balcor
