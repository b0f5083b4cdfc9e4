// The journal entry: its bytes on disk and its states' names.

#include "services/journal/fiscal_operation.h"

#include "models/errors.h"
#include "models/json.h"
#include "services/journal/journal_detail.h"

#include <algorithm>

namespace balcor {

using namespace Qt::StringLiterals;
using State = FiscalOperation::State;
using Kind = FiscalOperation::Kind;
using namespace journal_detail;

namespace {

// One row ties a state to its two spellings: the word stored on disk and the words shown on
// screen. Reading, writing and display all search the same rows, so a state cannot be written
// under one word and read under another.
struct StateInfo
{
    State state;
    // Stored in every journal row. Renaming one makes fromBytes raise on rows already written with
    // the old word.
    const char *name;
    // Shown to people only and never parsed, so it can be reworded freely. UTF-16 literals keep
    // the accents intact for fromUtf16.
    const char16_t *text;
};

// Every state needs a row here: without one, stateName gives an empty string, toBytes writes it,
// and fromBytes then raises on that entry.
constexpr StateInfo kStates[] = {
        {State::Prepared, "prepared", u"Preparada, não enviada ao SAT"},
        {State::Sent, "sent", u"Enviada ao SAT, aguardando resposta"},
        {State::Answered, "answered", u"Resposta do SAT recebida"},
        {State::Authorised, "authorised", u"Autorizada, aguardando sincronização"},
        {State::Refused, "refused", u"Não autorizada"},
        {State::Reported, "reported", u"Concluída"},
        {State::Unresolved, "unresolved", u"Resposta do SAT ilegível: chame o suporte"},
        {State::ReportRefused, "report-refused", u"Recusada pelo servidor: chame o suporte"},
        {State::Queued, "queued", u"Emitida em contingência, aguardando transmissão"},
        {State::Substituted, "substituted", u"Cancelada por substituição"},
};

// Stored words of the number fates. Unlike a state, a word not found here raises nothing: the
// entry keeps its default fate.
constexpr std::pair<FiscalOperation::NumberFate, const char *> kFates[] = {
        {FiscalOperation::NumberFate::InUse, "in-use"},
        {FiscalOperation::NumberFate::Free, "free"},
        {FiscalOperation::NumberFate::Gap, "gap"},
        {FiscalOperation::NumberFate::ToVoid, "to-void"},
        {FiscalOperation::NumberFate::Voided, "voided"},
};

// The reverse of b64. Base64 is plain ASCII, so toLatin1 loses nothing; an absent key gives an
// empty array.
QByteArray binary(const Json &json, const char *key)
{
    return QByteArray::fromBase64(text(json, key).toLatin1());
}

// An absent or empty text gives an invalid QDateTime, which is how an unset time comes back from
// disk.
QDateTime when(const Json &json, const char *key)
{
    return QDateTime::fromString(text(json, key), Qt::ISODateWithMs);
}

// An invalid time is written as an empty string, which when() reads back as invalid, so "not set"
// survives the round trip. Milliseconds are kept.
std::string iso(const QDateTime &value)
{
    return value.isValid() ? value.toString(Qt::ISODateWithMs).toStdString() : std::string();
}

// Answers and authorised documents are raw bytes in whatever encoding they came, while JSON
// strings must be valid UTF-8; base64 brings them back byte for byte.
std::string b64(const QByteArray &value)
{
    return value.toBase64().toStdString();
}

} // namespace

namespace journal_detail {

QString text(const Json &json, const char *key)
{
    const auto found = json.find(key);
    // The type is checked before get, which raises on a number or null. A wrong type therefore
    // reads as an empty string, just like an absent key.
    return found != json.end() && found->is_string()
            ? QString::fromStdString(found->get<std::string>())
            : QString();
}

bool isKey(const QString &key)
{
    // Compares with '0' to '9' rather than using QChar::isDigit, which also accepts the digits of
    // other scripts.
    return key.size() == 44
            && std::all_of(key.begin(), key.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// "CFe" + 44 digits, or the 44 digits alone; empty for anything else.
QString keyDigits(QString value)
{
    value = value.trimmed();
    // The prefix is matched in this exact case: "CFe" plus 44 digits is 47 characters, and
    // dropping 3 leaves the 44 that isKey wants. With any other prefix the length or digit test
    // fails and the result is empty.
    if (value.startsWith(u"CFe"_s))
        value = value.mid(3);
    return isKey(value) ? value : QString();
}

} // namespace journal_detail

// ---- the entry --------------------------------------------------------------------------------

QByteArray FiscalOperation::toBytes() const
{
    // Each key here is read back by the same spelling in fromBytes, so a new field must be added
    // in both places or it is lost when the entry is next read.
    const Json json {
            {"format", 1},
            {"id", id.toStdString()},
            {"kind", kindName(kind).toStdString()},
            {"document_type", type == Document::Nfce ? "nfce" : "sat"},
            {"tp_emis", tpEmis},
            {"contingency_since", iso(contingencySince)},
            {"number_fate", numberFateName(numberFate).toStdString()},
            {"substitute_key", substituteKey.toStdString()},
            {"state", stateName(state).toStdString()},
            {"sale_id", saleId},
            {"unit_id", unitId},
            {"session", session},
            {"document", document.toStdString()},
            {"raw_answer", b64(rawAnswer)},
            {"access_key", accessKey.toStdString()},
            {"cancel_key", cancelKey.toStdString()},
            {"authorised_document", b64(authorisedDocument)},
            {"invoice_number", invoiceNumber.toStdString()},
            {"invoice_serie", invoiceSerie.toStdString()},
            {"reason", reason.toStdString()},
            {"created_at", iso(createdAt)},
            {"updated_at", iso(updatedAt)},
            {"authorised_at", iso(authorisedAt)},
            {"report_attempts", reportAttempts},
            {"next_report_at", iso(nextReportAt)},
            {"last_error", lastError.toStdString()},
            {"back_office_answer", backOfficeAnswer.toStdString()},
            {"archive_path", archivePath.toStdString()},
            {"awaiting_confirmation", awaitingConfirmation},
    };
    return QByteArray::fromStdString(json.dump());
}

// Strict about what identifies an entry and decides its course (valid JSON, an id, a known state),
// raising FormatError otherwise. Fields added over time fall back to defaults when absent, so
// older rows still load.
FiscalOperation FiscalOperation::fromBytes(const QByteArray &bytes)
{
    Json json;
    try {
        json = Json::parse(bytes.toStdString());
    } catch (const std::exception &e) {
        throw FormatError(std::string("journal entry: ") + e.what());
    }
    // The object test comes first because the value() calls below raise on anything that is not an
    // object.
    if (!json.is_object() || text(json, "id").isEmpty())
        throw FormatError("journal entry: not an entry");
    FiscalOperation op;
    op.id = text(json, "id");
    op.kind = text(json, "kind") == u"cancellation"_s ? Kind::Cancellation : Kind::Emission;
    // Entries of earlier versions carry no type: they are all CF-e.
    op.type = text(json, "document_type") == u"nfce"_s ? FiscalOperation::Document::Nfce
                                                       : FiscalOperation::Document::Sat;
    // Entries without this key get 1, the ordinary emission; an offline note carries 9.
    op.tpEmis = json.value("tp_emis", 1);
    op.contingencySince = when(json, "contingency_since");
    const QString fate = text(json, "number_fate");
    for (const auto &[value, name] : kFates) {
        if (fate == QLatin1String(name))
            op.numberFate = value;
    }
    op.substituteKey = text(json, "substitute_key");
    const QString stateText = text(json, "state");
    // The state decides what happens next to the operation, so an unknown word raises instead of
    // leaving the default state in place, which could pass for a real one.
    bool known = false;
    for (const StateInfo &info : kStates) {
        if (stateText == QLatin1String(info.name)) {
            op.state = info.state;
            known = true;
        }
    }
    if (!known)
        throw FormatError("journal entry: unknown state " + stateText.toStdString());
    // The default's type sets the type value() returns: a plain 0 would read the id as an int and
    // cut off large ones.
    op.saleId = json.value("sale_id", qint64(0));
    op.unitId = json.value("unit_id", qint64(0));
    op.session = json.value("session", 0);
    op.document = text(json, "document");
    op.rawAnswer = binary(json, "raw_answer");
    op.accessKey = text(json, "access_key");
    op.cancelKey = text(json, "cancel_key");
    op.authorisedDocument = binary(json, "authorised_document");
    op.invoiceNumber = text(json, "invoice_number");
    op.invoiceSerie = text(json, "invoice_serie");
    op.reason = text(json, "reason");
    op.createdAt = when(json, "created_at");
    op.updatedAt = when(json, "updated_at");
    op.authorisedAt = when(json, "authorised_at");
    op.reportAttempts = json.value("report_attempts", 0);
    op.nextReportAt = when(json, "next_report_at");
    op.lastError = text(json, "last_error");
    op.backOfficeAnswer = text(json, "back_office_answer");
    op.archivePath = text(json, "archive_path");
    op.awaitingConfirmation = json.value("awaiting_confirmation", false);
    return op;
}

QString FiscalOperation::stateName(State state)
{
    for (const StateInfo &info : kStates) {
        if (info.state == state)
            return QLatin1String(info.name);
    }
    return {};
}

QString FiscalOperation::numberFateName(NumberFate fate)
{
    for (const auto &[value, name] : kFates) {
        if (value == fate)
            return QLatin1String(name);
    }
    return {};
}

// Empty for InUse, which statusText takes as nothing to add. ToVoid shares the words of Gap, since
// numbers left to be voided are treated as gaps.
QString FiscalOperation::numberFateText(NumberFate fate)
{
    switch (fate) {
    case NumberFate::InUse:
        break;
    case NumberFate::Free:
        return u"número livre: a próxima NFC-e o usa"_s;
    case NumberFate::Gap:
    case NumberFate::ToVoid:
        return u"salto na numeração: a SEFAZ recusou a nota e o número não será usado de novo"_s;
    case NumberFate::Voided:
        return u"número inutilizado na SEFAZ"_s;
    }
    return {};
}

QString FiscalOperation::statusText() const
{
    const QString words = stateText(state, type);
    // Only a refused NFC-e emission leaves a number to account for; everything else shows the
    // state's words alone.
    if (!isNfce() || kind != Kind::Emission || state != State::Refused)
        return words;
    const QString fate = numberFateText(numberFate);
    // For number 15 with fate Free: "Não autorizada (número 15: número livre: a próxima NFC-e o
    // usa)".
    return fate.isEmpty() ? words
                          : words + u" (número "_s + invoiceNumber + u": "_s + fate + u")"_s;
}

QString FiscalOperation::kindName(Kind kind)
{
    return kind == Kind::Cancellation ? u"cancellation"_s : u"emission"_s;
}

QString FiscalOperation::stateText(State state)
{
    for (const StateInfo &info : kStates) {
        if (info.state == state)
            return QString::fromUtf16(info.text);
    }
    return {};
}

// Replaces only the four texts that name the SAT in the table. The other states have neutral words
// and fall through to it, so Refused reads "Não autorizada" for both document types. A new table
// text that names the SAT needs its own case here.
QString FiscalOperation::stateText(State state, Document type)
{
    if (type == Document::Nfce) {
        switch (state) {
        case State::Prepared:
            return u"Preparada, não enviada à SEFAZ"_s;
        case State::Sent:
            return u"Enviada à SEFAZ, aguardando resposta"_s;
        case State::Answered:
            return u"Resposta da SEFAZ recebida"_s;
        case State::Unresolved:
            return u"Não aceita pela SEFAZ: chame o suporte"_s;
        default:
            break;
        }
    }
    return stateText(state);
}

} // namespace balcor
