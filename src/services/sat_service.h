#pragma once

#include "models/unit.h"

#include <QByteArrayView>
#include <QLatin1String>
#include <QList>
#include <QString>
#include <QStringView>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace balcor {

class SatLibrary;
struct Sale;

/// Why a SAT operation ended without an answer map. what() is UTF-8 text for the diagnostic
/// output; for LibraryNotFound it is "O arquivo <path> não foi encontrado", followed by where
/// the library was found instead when only the working directory holds it.
class SatError : public std::runtime_error
{
public:
    enum class Reason {
        NoUnit, // nobody signed in: no unit in the local store
        LibraryNotFound, // the library file cannot be opened
        MissingFunction, // the library does not export the function called
        NullAnswer, // the library answered with a null pointer
        TooManyFields, // the answer has more than twelve fields that are not empty
        NoAccessKey, // the sale to cancel has no access key
        BadDocument, // arquivoCFeBase64 of a cancellation is not Base64
    };

    SatError(Reason reason, const QString &message, QString detail = {});

    Reason reason() const { return m_reason; }
    QString message() const { return QString::fromUtf8(what()); }
    /// What the system said besides (the loader's reason for LibraryNotFound); may be empty.
    const QString &detail() const { return m_detail; }

private:
    Reason m_reason;
    QString m_detail;
};

/// A SAT answer: its fields by name, in the order received. A name the device did not send is
/// absent, which is not the same as a field sent empty.
class SatAnswer
{
public:
    using Field = std::pair<QString, QString>;

    const QList<Field> &fields() const { return m_fields; }
    qsizetype size() const { return m_fields.size(); }
    bool contains(QStringView name) const;
    /// The field's text; an empty text when the answer has no field of that name.
    QString value(QStringView name) const;
    /// The field's text, or nothing when the answer has no field of that name.
    std::optional<QString> find(QStringView name) const;
    /// Replaces the text of the field of that name, or adds the field at the end.
    void insert(const QString &name, const QString &value);

    friend bool operator==(const SatAnswer &, const SatAnswer &) = default;

private:
    QList<Field> m_fields;
};

/// Talks to the SAT device through the vendor's library: sends a sale, cancels the last one.
/// Made for one operation and dropped afterwards.
///
/// The answer of a device can take seconds. The operations that take a session number touch
/// neither the local store nor any object the owner's thread uses, so a flow may create the
/// service and draw the number on its own thread, run the call on a worker thread and wait.
class SatService final
{
public:
    enum class Platform { Windows, Unix };
#ifdef Q_OS_WIN
    static constexpr Platform hostPlatform = Platform::Windows;
#else
    static constexpr Platform hostPlatform = Platform::Unix;
#endif
    /// The folder that holds the packaged assets; production ships the library in its "dlls".
    static constexpr QLatin1String assetFolder {"assets"};
    /// Store key of the last session numbers used, oldest first (a list of whole numbers).
    static constexpr QLatin1String sessionsKey {"satSessions"};
    static constexpr int rememberedSessions = 100;
    static constexpr int firstSessionNumber = 10000;
    static constexpr int lastSessionNumber = 99999;
    /// The answer's field names by position.
    static constexpr QLatin1String fieldNames {
            "numeroSessao|EEEEE|CCCC|mensagem|cod|mensagemSEFAZ|arquivoCFeBase64|timeStamp|"
            "chaveConsulta|valorTotalCFe|CPFCNPJValue|assinaturaQRCODE"};
    /// A cancellation's arquivoCFeBase64 must be longer than this to be decoded into "xml".
    static constexpr int minimumDocumentLength = 10;

    /// Gives a whole number drawn uniformly from 0 to bound − 1.
    using RandomSource = std::function<quint32(quint32 bound)>;

    /// Reads the signed-in unit from the local store and opens the library that the path rule
    /// picks for it in the program's folder (AppFolders::program()), never the working
    /// directory. Raises SatError (NoUnit, LibraryNotFound).
    SatService();
    /// The same, drawing session numbers from `random`.
    explicit SatService(RandomSource random);
    /// Opens the library at `libraryPath` for `unit`, without reading the store: for the
    /// command-line tool, which picks the file itself. Raises SatError (LibraryNotFound).
    SatService(Unit unit, const QString &libraryPath, RandomSource random = {});
    ~SatService();

    SatService(const SatService &) = delete;
    SatService &operator=(const SatService &) = delete;

    const Unit &unit() const
    {
        return m_unit;
    }
    /// The file the library was opened from.
    QString libraryPath() const;

    /// Sends the sale document; returns the answer of "EnviarDadosVenda". Draws the session
    /// number from the store first. Raises SatError.
    SatAnswer enviarDados(const QString &activationCode, const QString &saleDocument);

    /// Cancels the sale through "CancelarUltimaVenda" with the cancel document built from its
    /// access key by NfcService::cancelXml. Raises SatError, DocumentError.
    SatAnswer CancelarUltimaVenda(const Sale &sale);
    /// The same with a cancel document built by the caller. Raises SatError.
    SatAnswer CancelarUltimaVenda(const Sale &sale, const QString &cancelDocument);

    /// Draws the session number of the next call and records it in the store before the call
    /// is made, so that not even a call that never returns lets the number be used again.
    int nextSessionNumber();
    /// recordNextSessionNumber() without a library: draws from the system's random source.
    static int recordSessionNumber();
    /// The same without waiting for the disk: the number is put in the store, and the caller
    /// flushes the store (LocalStore::flush, safe on a worker thread) before the device call,
    /// so that the user-interface thread never waits for the disk.
    int recordNextSessionNumber();

    /// The device call of enviarDados with a session number drawn beforehand. Safe on a worker
    /// thread. Raises SatError.
    SatAnswer enviarDados(int sessionNumber, const QString &activationCode,
                          const QString &saleDocument) const;
    /// The device call of the cancellation with a session number drawn beforehand, for the
    /// access key (44 digits, without "CFe") and the cancel document; the activation code is
    /// the unit's. Writes the answer to the diagnostic output and decodes its document under
    /// "xml". Safe on a worker thread. Raises SatError.
    SatAnswer CancelarUltimaVenda(int sessionNumber, const QString &accessKey,
                                  const QString &cancelDocument) const;

    /// The library file the program opens for `unit`.
    static QString libraryPathFor(const Unit &unit);
    /// The library file the program opens for a unit of `envId`, in its own folder. Raises
    /// SatError (LibraryNotFound), naming both files, when it is missing there and the working
    /// directory holds one by the same rule (where older installations put it).
    static QString installedLibraryPath(std::optional<qint64> envId);
    /// Where the library of a unit with `envId` is looked for when `currentDirectory` (native
    /// separators; a trailing separator is dropped) is the program's folder on `platform`.
    static QString libraryPath(std::optional<qint64> envId, const QString &currentDirectory,
                               Platform platform = hostPlatform);

    /// The answer map of the raw answer bytes: decoded as UTF-8 or else windows-1252, then split
    /// at every "|" with the fields named by position. Raises SatError (TooManyFields).
    static SatAnswer parseAnswer(QByteArrayView raw);
    /// The same over text already decoded.
    static SatAnswer splitAnswer(const QString &text);

    /// Adds "xml" to a cancellation answer whose arquivoCFeBase64 is longer than
    /// minimumDocumentLength: the document decoded from Base64, read as UTF-8 or else Latin-1.
    /// Raises SatError (BadDocument).
    static void decodeDocument(SatAnswer &answer);

    /// A session number in [firstSessionNumber, lastSessionNumber] that is not in `recent`,
    /// uniform over the numbers allowed, with one draw from `random`.
    static int drawSessionNumber(const QList<int> &recent, const RandomSource &random);
    /// `recent` with `sessionNumber` appended, keeping the last rememberedSessions.
    static QList<int> rememberSession(QList<int> recent, int sessionNumber);

    /// The device calls with their answers exactly as the library gave them, for the fiscal
    /// journal, which writes the bytes down before anything reads them. Safe on a worker thread.
    /// Raise SatError (MissingFunction, NullAnswer) only.
    QByteArray sendSaleRaw(int sessionNumber, const QString &activationCode,
                           const QString &saleDocument) const;
    /// `accessKey` is the 44 digits, without "CFe".
    QByteArray cancelRaw(int sessionNumber, const QString &activationCode, const QString &accessKey,
                         const QString &cancelDocument) const;
    /// "ConsultarNumeroSessao": the answer the device gave to session `queriedSession`, or its
    /// own 11xxx code ("11003": no such session).
    QByteArray consultarNumeroSessao(int sessionNumber, const QString &activationCode,
                                     int queriedSession) const;
    /// "ConsultarSAT": whether the device is in operation ("08000"), as its raw answer.
    QByteArray consultarSat(int sessionNumber) const;
    /// The answer code ConsultarNumeroSessao gives when the device has no such session.
    static constexpr QLatin1String sessionNotFound {"11003"};

private:
    void openLibrary(const QString &path);
    QString activationCodeText() const;

    Unit m_unit;
    RandomSource m_random;
    std::unique_ptr<SatLibrary> m_library;
};

} // namespace balcor
