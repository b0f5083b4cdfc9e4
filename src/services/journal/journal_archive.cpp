// The archive look: a new store (its journal lost with the old one) looks through the archive
// folder for authorised documents the back office does not know.

#include "services/journal/fiscal_journal.h"

#include "models/store_value.h"
#include "platform/local_store.h"
#include "services/api_service.h"
#include "services/io_service.h"
#include "services/journal/journal_detail.h"
#include "services/nfc_service.h"
#include "services/storage_service.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <pugixml.hpp>

namespace balcor {

using namespace Qt::StringLiterals;
using State = FiscalOperation::State;
using Kind = FiscalOperation::Kind;
using namespace journal_detail;

namespace {

// One document of the archive folder, as its name tells it.
struct ArchivedDocument
{
    QFileInfo file;
    bool cancellation = false;
    // The signed offline NFC-e as issued, not the state's nfeProc.
    bool offline = false;
    bool nfce = false;
    qint64 saleId = 0;
    QString key;
};

QByteArray readArchived(const QFileInfo &file)
{
    QFile in(file.absoluteFilePath());
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// An NFC-e key's series, number and form of issue (9: offline), as the key spells them.
void numberFromKey(FiscalOperation &op)
{
    op.invoiceSerie = QString::number(op.accessKey.mid(22, 3).toInt());
    op.invoiceNumber = QString::number(op.accessKey.mid(25, 9).toLongLong());
    op.tpEmis = op.accessKey.mid(34, 1).toInt();
}

// Checks an archived NFC-e against the key its name carries: an nfeProc authorised by the state,
// or (offline) the signed note itself. Returns what is wrong, empty when nothing.
QString checkArchivedNote(const QByteArray &bytes, const QString &key, bool offline,
                          FiscalOperation &op)
{
    pugi::xml_document xml;
    if (!xml.load_buffer(bytes.constData(), size_t(bytes.size())))
        return u"not XML"_s;
    const pugi::xml_node note = offline ? xml.child("NFe") : xml.child("nfeProc").child("NFe");
    const pugi::xml_node info = note.child("infNFe");
    if (QString::fromUtf8(info.attribute("Id").value()) != u"NFe"_s + key)
        return u"not the note of its key"_s;
    if (offline) {
        if (QLatin1String(info.child("ide").child_value("tpEmis")) != u"9"_s)
            return u"not an offline note"_s;
        op.contingencySince = QDateTime::fromString(
                QString::fromUtf8(info.child("ide").child_value("dhCont")), Qt::ISODate);
        return {};
    }
    const pugi::xml_node protocol = xml.child("nfeProc").child("protNFe").child("infProt");
    const QLatin1String cStat(protocol.child_value("cStat"));
    if (QString::fromUtf8(protocol.child_value("chNFe")) != key
        || (cStat != u"100"_s && cStat != u"120"_s && cStat != u"150"_s))
        return u"no authorisation protocol for its key"_s;
    // The protocol, where a later cancellation reads its number.
    const qsizetype from = bytes.indexOf("<protNFe");
    const qsizetype to = bytes.indexOf("</protNFe>", from);
    if (from >= 0 && to > from)
        op.rawAnswer = bytes.mid(from, to + 10 - from);
    return {};
}

} // namespace

QCoro::Task<int> FiscalJournal::recoverFromArchive()
{
    LocalStore &store = StorageService::storage();
    // A look that began goes on until every document of the window was checked, however many
    // documents it has already put in the journal: it keeps its own mark.
    const StoreValue pendingMark = store.get(QString(archivePendingKey));
    const bool pending = pendingMark.kind() == StoreValue::Kind::Bool && pendingMark.asBool();
    if (!pending
        && (store.get(QString(archiveCheckedKey)).kind() == StoreValue::Kind::Bool
            || !store.journal().isEmpty()))
        co_return 0;
    const std::optional<Unit> unit = signedInUnit();
    if (!unit || !unit->id || selectedUnitId() != *unit->id)
        co_return 0;
    if (!pending) {
        store.put(QString(archivePendingKey), StoreValue::boolean(true));
        store.flush();
    }
    // What an earlier pass of this look already put in the journal (or the flows since).
    QSet<QString> inJournal;
    for (const FiscalOperation &op : all())
        inJournal.insert(FiscalOperation::kindName(op.kind) + u':' + op.accessKey);
    static const QRegularExpression pattern(
            u"^(cancel_|offline_)?sale_(\\d+)_(cfe|nfce)_(\\d{44})(-\\d+)?\\.xml$"_s);
    const QDir folder(IoService::_localPath());
    const QDateTime since = QDateTime::currentDateTime().addDays(-archiveRecoveryDays);
    std::vector<ArchivedDocument> documents;
    // NFC-e keys the state authorised (an nfeProc is archived), and those it cancelled by
    // substitution: such a note never stood for its sale, the offline one did.
    QSet<QString> authorisedNotes;
    QSet<QString> substitutedNotes;
    // Per sale, the offline NFC-e found: the sale's document, which an online note of the same
    // sale authorised late must give way to.
    QHash<qint64, QString> offlineNoteOf;
    const QFileInfoList files = folder.entryInfoList(
            {u"*sale_*_cfe_*.xml"_s, u"*sale_*_nfce_*.xml"_s}, QDir::Files, QDir::Time);
    for (const QFileInfo &file : files) {
        if (file.lastModified() < since)
            break; // newest first: the rest is older
        const QRegularExpressionMatch match = pattern.match(file.fileName());
        if (!match.hasMatch())
            continue;
        ArchivedDocument document;
        document.file = file;
        document.cancellation = match.captured(1) == u"cancel_"_s;
        document.offline = match.captured(1) == u"offline_"_s;
        document.nfce = match.captured(3) == u"nfce"_s;
        document.saleId = match.captured(2).toLongLong();
        document.key = match.captured(4);
        if (document.offline && !document.nfce)
            continue;
        if (document.nfce && !document.cancellation) {
            if (!document.offline)
                authorisedNotes.insert(document.key);
            if (document.key.mid(34, 1) == u"9"_s)
                offlineNoteOf.insert(document.saleId, document.key);
        }
        if (document.nfce && document.cancellation
            && readArchived(file).contains("<tpEvento>110112</tpEvento>"))
            substitutedNotes.insert(document.key);
        documents.push_back(std::move(document));
    }
    int found = 0;
    bool complete = true;
    for (const ArchivedDocument &document : documents) {
        const bool cancellation = document.cancellation;
        const qint64 saleId = document.saleId;
        const QString &key = document.key;
        if (substitutedNotes.contains(key)
            || inJournal.contains(
                    FiscalOperation::kindName(cancellation ? Kind::Cancellation : Kind::Emission)
                    + u':' + key))
            continue;
        // An offline note whose nfeProc is archived is recovered as that nfeProc.
        if (document.offline && authorisedNotes.contains(key))
            continue;
        SalePtr current;
        try {
            current = co_await ApiService::getSale(saleId);
        } catch (const std::exception &e) {
            // Unknown for now: the whole look is done again on the next walk.
            qWarning().noquote() << "balcor: sale" << saleId
                                 << "could not be checked against the archive:" << e.what();
            complete = false;
            continue;
        }
        if (!current)
            continue;
        const bool known = cancellation ? current->canceledAt.has_value()
                                        : current->accessKey.value_or(QString()) == key;
        if (known)
            continue;
        const QByteArray bytes = readArchived(document.file);
        if (bytes.isEmpty())
            continue;
        FiscalOperation op
                = start(cancellation ? Kind::Cancellation : Kind::Emission, saleId, *unit->id);
        // Ordered as the documents came to be: an emission is reported before its cancellation.
        op.createdAt = document.file.lastModified().toUTC();
        op.state = State::Authorised;
        op.accessKey = key;
        op.authorisedAt = document.file.lastModified().toUTC();
        op.awaitingConfirmation = true;
        op.reason = cancellation ? u"Cancelamento recuperado da pasta de arquivos"_s : QString();
        op.lastError = u"Documento autorizado encontrado na pasta de arquivos e desconhecido do "
                       u"servidor. Confirme para enviá-lo."_s;
        if (document.nfce) {
            op.type = FiscalOperation::Document::Nfce;
            if (cancellation
                && !bytes.contains(QByteArray("<chNFe>" + key.toLatin1() + "</chNFe>"))) {
                qWarning().noquote() << "balcor: archived document" << document.file.fileName()
                                     << "was not taken: not the event of its key";
                continue;
            }
            if (!cancellation) {
                numberFromKey(op);
                const QString problem = checkArchivedNote(bytes, key, document.offline, op);
                if (!problem.isEmpty()) {
                    qWarning().noquote() << "balcor: archived document" << document.file.fileName()
                                         << "was not taken:" << problem;
                    continue;
                }
            }
        }
        if (document.offline) {
            // Printed for the customer and never transmitted: back to the contingency queue, for
            // the walks to transmit within the state's deadline; reported once confirmed.
            op.state = State::Queued;
            op.document = QString::fromUtf8(bytes);
            op.numberFate = FiscalOperation::NumberFate::InUse;
            op.archivePath.clear();
            op.authorisedAt = QDateTime();
            if (!op.contingencySince.isValid())
                op.contingencySince = op.createdAt;
            op.lastError = u"NFC-e emitida em contingência encontrada na pasta de arquivos e ainda "
                           u"não transmitida: será transmitida à SEFAZ automaticamente. Confirme "
                           u"para enviá-la ao servidor."_s;
        } else {
            op.authorisedDocument = bytes;
            op.archivePath = document.file.absoluteFilePath();
        }
        if (document.nfce && !cancellation && op.tpEmis != 9 && offlineNoteOf.contains(saleId)) {
            // Authorised after the sale went offline: the offline note stands for the sale, and
            // this one is cancelled by substitution once the state has that one.
            op.state = State::Unresolved;
            op.substituteKey = offlineNoteOf.value(saleId);
            op.lastError = u"A NFC-e "_s + key
                    + u" foi autorizada depois que a venda foi emitida em contingência (chave "_s
                    + op.substituteKey
                    + u"); ela deve ser cancelada por substituição. Chame o suporte."_s;
        }
        if (!document.nfce && !cancellation) {
            try {
                const CfeInfo info = NfcService::getInfo(QString::fromLatin1(bytes.toBase64()));
                op.invoiceNumber = info.invoiceNumber;
                op.invoiceSerie = info.invoiceSerie;
            } catch (const std::exception &e) {
                qWarning().noquote() << "balcor: archived document" << document.file.fileName()
                                     << "could not be read:" << e.what();
                continue;
            }
        }
        write(op);
        ++found;
    }
    if (complete) {
        store.put(QString(archiveCheckedKey), StoreValue::boolean(true));
        store.put(QString(archivePendingKey), StoreValue::boolean(false));
        store.flush();
    }
    co_return found;
}

QCoro::Task<> FiscalJournal::confirmRecovered()
{
    for (const FiscalOperation &copy : openOperations()) {
        // Read again: a walk may have moved the row on while an earlier one was written.
        std::optional<FiscalOperation> op = find(copy.id);
        if (!op || !op->awaitingConfirmation)
            continue;
        op->awaitingConfirmation = false;
        op->lastError.clear();
        co_await save(*op);
    }
    co_await reconcile(true);
}

} // namespace balcor
