#pragma once

#include "models/product.h"
#include "models/sale.h"
#include "models/unit.h"
#include "services/settings.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>
#include <stdexcept>

namespace balcor::nfce {

/// Why a sale cannot become a note. what() is the Portuguese text for whoever fixes the data;
/// field() names the field at fault as the back office or the settings call it.
class NoteError : public std::runtime_error
{
public:
    NoteError(QString field, const QString &message)
        : std::runtime_error(QString(field + QStringLiteral(": ") + message).toStdString())
        , m_field(std::move(field))
    { }
    const QString &field() const { return m_field; }

private:
    QString m_field;
};

/// Offline contingency (tpEmis 9): when it began and why.
struct Contingency
{
    QDateTime since;
    QString justification; ///< 15 to 256 characters
};

/// What the numbering and the clock decide for one note.
struct NoteRequest
{
    int serie = 1;
    qint64 number = 0; ///< nNF, reserved before the note is built
    int cNF = 0; ///< 8 random digits, different from the number
    QDateTime issuedAt; ///< dhEmi, written with this value's UTC offset
    std::optional<Contingency> contingency;
};

/// An unsigned note and the values the QR code and the DANFE take from it.
struct BuiltNote
{
    QString accessKey; ///< 44 characters
    QByteArray xml; ///< NFe with infNFe, UTF-8, no declaration, no whitespace between tags
    int tpAmb = 2;
    int tpEmis = 1;
    QString vNF; ///< as written in the note
    int day = 0; ///< day of the month of dhEmi
    /// The consumer as the QR code v3 states it: 1 CNPJ, 2 CPF, 0 none; and the id's digits.
    int consumerKind = 0;
    QString consumerId;
};

/// Builds the NFC-e (model 65, layout 4.00) of a sale for a Simples Nacional shop (CRT 1) or
/// a MEI (CRT 4).
class NoteBuilder
{
public:
    NoteBuilder() = delete;

    /// The text every homologation note carries in its first item.
    static const QString kHomologationText;
    /// Its form for dest/xNome, which holds 60 characters at most.
    static const QString kHomologationConsumerName;

    /// Builds the note. Sets each product line's `product`. Raises NoteError naming the field
    /// when the sale, the unit, the catalogue or the settings cannot make a valid note.
    static BuiltNote build(Sale &sale, const Unit &unit, const ProductList &catalogue,
                           const Settings &settings, const NoteRequest &request);

    /// A text of the back office as the note may carry it: typographic characters replaced by
    /// their plain forms, control characters and characters outside Latin-1 dropped, blanks
    /// collapsed, trimmed, cut to `maxLength`.
    static QString plainText(const QString &text, qsizetype maxLength);
};

} // namespace balcor::nfce
