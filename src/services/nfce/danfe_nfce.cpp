#include "services/nfce/danfe_nfce.h"

#include "services/custom_printer.h"
#include "services/escpos_writer.h"
#include "services/nfce/note_builder.h"
#include "services/nfce/sefaz_client.h"

#include <pugixml.hpp>

namespace balcor::nfce {

using namespace Qt::StringLiterals;

namespace {

// A note is a few hundred kilobytes at most (990 items); anything far beyond is not one.
constexpr qsizetype kMaxNoteBytes = 8 * 1024 * 1024;

constexpr TextStyle kLeft {Align::Left, false};
constexpr TextStyle kCenter {Align::Center, false};
constexpr TextStyle kBoldCenter {Align::Center, true};
constexpr TextStyle kBoldLeft {Align::Left, true};
constexpr TextStyle kRight {Align::Right, false};
constexpr TextStyle kBoldRight {Align::Right, true};

QString textOf(const pugi::xml_node &node, const char *path)
{
    pugi::xml_node n = node;
    QByteArray rest(path);
    for (const QByteArray &step : rest.split('/'))
        n = n.child(step.constData());
    return QString::fromUtf8(n.text().get());
}

/// What comes out of the document goes to the printer only as plain Latin-1 text without
/// control characters.
QString printable(const QString &text, qsizetype maxLength = 500)
{
    return NoteBuilder::plainText(text, maxLength);
}

QString amount(const QString &decimal)
{
    // "R$ 1.234,50" without the currency sign: the labels carry it.
    QString money = CustomPrinter::money(decimal.isEmpty() ? u"0"_s : decimal);
    return money.mid(money.indexOf(QChar(0xA0)) + 1);
}

QString formatTaxId(const QString &kind, const QString &id)
{
    if (kind == u"CPF" && id.size() == 11)
        return id.left(3) + u'.' + id.mid(3, 3) + u'.' + id.mid(6, 3) + u'-' + id.mid(9);
    if (kind == u"CNPJ" && id.size() == 14)
        return id.left(2) + u'.' + id.mid(2, 3) + u'.' + id.mid(5, 3) + u'/' + id.mid(8, 4) + u'-'
                + id.mid(12);
    return id;
}

QString dateTimeText(const QString &iso)
{
    // "2026-12-16T10:20:30-03:00" → "16/12/2026 10:20:30", the clock of the shop as written.
    if (iso.size() < 19)
        return iso;
    return iso.mid(8, 2) + u'/' + iso.mid(5, 2) + u'/' + iso.left(4) + u' ' + iso.mid(11, 8);
}

} // namespace

QString DanfeNfce::paymentName(const QString &code)
{
    static const std::pair<const char16_t *, const char16_t *> names[] = {
            {u"01", u"Dinheiro"},
            {u"02", u"Cheque"},
            {u"03", u"Cartão de Crédito"},
            {u"04", u"Cartão de Débito"},
            {u"05", u"Crédito Loja"},
            {u"10", u"Vale Alimentação"},
            {u"11", u"Vale Refeição"},
            {u"12", u"Vale Presente"},
            {u"13", u"Vale Combustível"},
            {u"15", u"Boleto Bancário"},
            {u"16", u"Depósito Bancário"},
            {u"17", u"PIX"},
            {u"18", u"Transferência bancária"},
            {u"19", u"Programa de fidelidade"},
            {u"20", u"PIX estático"},
            {u"21", u"Crédito em loja"},
            {u"22", u"Pagamento eletrônico não informado"},
            {u"90", u"Sem pagamento"},
            {u"99", u"Outros"},
    };
    for (const auto &[key, name] : names)
        if (code == QStringView(key))
            return QString::fromUtf16(name);
    return u"Outros"_s;
}

DanfeData DanfeNfce::read(const QByteArray &noteXml)
{
    if (noteXml.size() > kMaxNoteBytes)
        throw DanfeError("o arquivo é grande demais para ser uma NFC-e");
    pugi::xml_document doc;
    if (!doc.load_buffer(noteXml.constData(), size_t(noteXml.size()), pugi::parse_default,
                         pugi::encoding_utf8))
        throw DanfeError("o arquivo não é XML");
    pugi::xml_node root = doc.document_element();
    pugi::xml_node protocol;
    if (QByteArray(root.name()) == "nfeProc") {
        protocol = root.child("protNFe").child("infProt");
        root = root.child("NFe");
    }
    const pugi::xml_node inf = root.child("infNFe");
    if (QByteArray(root.name()) != "NFe" || !inf || textOf(inf, "ide/mod") != u"65")
        throw DanfeError("o arquivo não é uma NFC-e (NFe de modelo 65)");

    DanfeData d;
    const pugi::xml_node emit = inf.child("emit");
    d.emitterName = textOf(emit, "xFant");
    if (d.emitterName.isEmpty())
        d.emitterName = textOf(emit, "xNome");
    d.emitterCnpj = textOf(emit, "CNPJ");
    d.emitterIe = textOf(emit, "IE");
    const pugi::xml_node address = emit.child("enderEmit");
    d.emitterAddress = textOf(address, "xLgr") + u", "_s + textOf(address, "nro") + u", "_s
            + textOf(address, "xBairro") + u", "_s + textOf(address, "xMun") + u" - "_s
            + textOf(address, "UF");
    for (const pugi::xml_node det : inf.children("det")) {
        const pugi::xml_node prod = det.child("prod");
        d.items.push_back({textOf(prod, "cProd"), textOf(prod, "xProd"), textOf(prod, "qCom"),
                           textOf(prod, "uCom"), textOf(prod, "vUnCom"), textOf(prod, "vProd")});
    }
    const pugi::xml_node totals = inf.child("total").child("ICMSTot");
    d.vProd = textOf(totals, "vProd");
    d.vDesc = textOf(totals, "vDesc");
    d.vNF = textOf(totals, "vNF");
    d.vTotTrib = textOf(totals, "vTotTrib");
    for (const pugi::xml_node pag : inf.child("pag").children("detPag")) {
        const QString code = textOf(pag, "tPag");
        QString name = code == u"99" && !textOf(pag, "xPag").isEmpty() ? textOf(pag, "xPag")
                                                                       : paymentName(code);
        d.payments.push_back({code, name, textOf(pag, "vPag")});
    }
    d.vTroco = textOf(inf.child("pag"), "vTroco");
    const pugi::xml_node ide = inf.child("ide");
    d.tpAmb = textOf(ide, "tpAmb").toInt();
    d.tpEmis = textOf(ide, "tpEmis").toInt();
    d.number = textOf(ide, "nNF");
    d.serie = textOf(ide, "serie");
    d.issuedAt = textOf(ide, "dhEmi");
    d.accessKey = QString::fromUtf8(inf.attribute("Id").value()).mid(3);
    d.qrCode = textOf(root, "infNFeSupl/qrCode");
    d.urlChave = textOf(root, "infNFeSupl/urlChave");
    if (protocol) {
        d.protocol = textOf(protocol, "nProt");
        if (!SefazClient::isProtocol(d.protocol))
            d.protocol.clear();
        d.protocolAt = textOf(protocol, "dhRecbto");
    }
    const pugi::xml_node dest = inf.child("dest");
    for (const char *kind : {"CPF", "CNPJ", "idEstrangeiro"})
        if (dest.child(kind)) {
            d.consumerKind
                    = QByteArray(kind) == "idEstrangeiro" ? u"ID"_s : QString::fromLatin1(kind);
            d.consumerId = textOf(dest, kind);
        }
    d.consumerName = textOf(dest, "xNome");
    d.additionalInfo = textOf(inf, "infAdic/infCpl");
    if (d.accessKey.size() != 44 || d.qrCode.isEmpty() || d.items.empty())
        throw DanfeError("a NFC-e não tem chave de acesso, QR Code (infNFeSupl) ou itens");
    return d;
}

QByteArray DanfeNfce::layout(const DanfeData &d, Copy copy)
{
    EscPosWriter out(PaperSize::Mm80);
    out.reserve(2048 + 160 * qsizetype(d.items.size()));

    // Who sold.
    out.rawAlign(Align::Center);
    out.text(printable(d.emitterName), kBoldCenter);
    out.text(u"CNPJ "_s + formatTaxId(u"CNPJ"_s, printable(d.emitterCnpj)) + u"  IE "_s
                     + printable(d.emitterIe),
             kCenter);
    out.text(printable(d.emitterAddress), kCenter);
    out.text(u"Documento Auxiliar da Nota Fiscal"_s, kBoldCenter);
    out.text(u"de Consumidor Eletrônica"_s, kBoldCenter);
    if (d.cancelled)
        CustomPrinter::cancelledBlock(out, d.cancelledAt, false); // the rule below closes it
    out.rawAlign(Align::Left);
    out.rule();

    // Items.
    out.row({{2, kBoldLeft, u"CÓDIGO"_s}, {10, kBoldLeft, u"DESCRIÇÃO"_s}});
    out.row({{3, kBoldRight, u"QTDE"_s},
             {2, kBoldLeft, u"UN"_s},
             {3, kBoldRight, u"VL UNIT"_s},
             {4, kBoldRight, u"VL TOTAL"_s}});
    std::vector<RowCell> nameRow {{2, kLeft, {}}, {10, kLeft, {}}};
    std::vector<RowCell> valueRow {
            {3, kRight, {}}, {2, kLeft, {}}, {3, kRight, {}}, {4, kRight, {}}};
    for (const DanfeData::Item &item : d.items) {
        nameRow[0].text = printable(item.code, 60);
        nameRow[1].text = printable(item.description, 120);
        out.row(nameRow);
        valueRow[0].text = CustomPrinter::quantity(item.quantity);
        valueRow[1].text = printable(item.unit, 6);
        valueRow[2].text = amount(item.unitValue);
        valueRow[3].text = amount(item.total);
        out.row(valueRow);
    }
    out.rule();

    // Totals and payments.
    out.row({{8, kLeft, u"Qtde. total de itens"_s}, {4, kRight, QString::number(d.items.size())}});
    out.row({{8, kLeft, u"Valor total R$"_s}, {4, kRight, amount(d.vProd)}});
    if (!d.vDesc.isEmpty() && amount(d.vDesc) != u"0,00")
        out.row({{8, kLeft, u"Descontos R$"_s}, {4, kRight, amount(d.vDesc)}});
    out.row({{8, kBoldLeft, u"Valor a Pagar R$"_s}, {4, kBoldRight, amount(d.vNF)}});
    out.row({{8, kBoldLeft, u"FORMA DE PAGAMENTO"_s}, {4, kBoldRight, u"VALOR PAGO R$"_s}});
    for (const DanfeData::Payment &payment : d.payments)
        out.row({{8, kLeft, printable(payment.name, 60)}, {4, kRight, amount(payment.value)}});
    if (!d.vTroco.isEmpty())
        out.row({{8, kLeft, u"Troco R$"_s}, {4, kRight, amount(d.vTroco)}});
    out.rule();

    // Notices, identification, consultation.
    out.rawAlign(Align::Center);
    if (d.tpAmb == 2) {
        out.text(u"EMITIDA EM AMBIENTE DE HOMOLOGAÇÃO"_s, kBoldCenter);
        out.text(u"SEM VALOR FISCAL"_s, kBoldCenter);
    }
    if (d.tpEmis == 9) {
        out.text(u"EMITIDA EM CONTINGÊNCIA"_s, kBoldCenter);
        if (d.protocol.isEmpty())
            out.text(u"Pendente de autorização"_s, kCenter);
    }
    if (copy == Copy::Consumer)
        out.text(u"Via Consumidor"_s, kBoldCenter);
    else if (copy == Copy::Shop)
        out.text(u"Via Estabelecimento"_s, kBoldCenter);
    out.text(u"NFC-e nº "_s + printable(d.number).rightJustified(9, u'0') + u" Série "_s
                     + printable(d.serie).rightJustified(3, u'0') + u' '
                     + dateTimeText(printable(d.issuedAt)),
             kBoldCenter);
    out.text(u"Consulte pela Chave de Acesso em"_s, kCenter);
    out.text(printable(d.urlChave), kCenter);
    // Eleven groups of four do not fit one line of 48 characters: six, then five.
    const QString key = CustomPrinter::groupedKey(printable(d.accessKey, 44));
    out.text(key.left(29), kBoldCenter);
    out.text(key.mid(30), kBoldCenter);
    if (!d.protocol.isEmpty()) {
        out.text(u"Protocolo de autorização: "_s + printable(d.protocol, 20), kCenter);
        out.text(u"Data de autorização: "_s + dateTimeText(printable(d.protocolAt)), kCenter);
    }
    out.rawAlign(Align::Left);
    out.rule();
    out.rawAlign(Align::Center);
    if (d.consumerKind.isEmpty()) {
        out.text(u"CONSUMIDOR NÃO IDENTIFICADO"_s, kBoldCenter);
    } else {
        out.text(u"CONSUMIDOR - "_s + d.consumerKind + u' '
                         + formatTaxId(d.consumerKind, printable(d.consumerId, 20)),
                 kBoldCenter);
        if (!d.consumerName.isEmpty())
            out.text(printable(d.consumerName, 60), kCenter);
    }
    out.text(u"Consulta via leitor de QR Code"_s, kCenter);
    out.qrCode(d.qrCode);
    out.rawAlign(Align::Left);
    if (!d.vTotTrib.isEmpty())
        out.text(u"Tributos Totais Incidentes (Lei Federal 12.741/2012): R$ "_s
                         + amount(d.vTotTrib),
                 kLeft);
    if (!d.additionalInfo.isEmpty())
        out.text(printable(d.additionalInfo, 5000), kLeft);
    if (d.cancelled)
        CustomPrinter::cancelledBlock(out, d.cancelledAt);
    out.cut();
    out.reset();
    return out.bytes();
}

QByteArray receiptBytes(const QByteArray &xmlUtf8, const ReceiptDocument &document,
                        const QDateTime &printedAt)
{
    if (document.kind != u"NFe")
        return CustomPrinter(PaperSize::Mm80).bufferDanfe(document, printedAt);
    try {
        DanfeData data = DanfeNfce::read(xmlUtf8);
        data.cancelled = document.cancelled;
        data.cancelledAt = document.cancelledAt;
        return DanfeNfce::receipt(data);
    } catch (const DanfeError &e) {
        throw ReceiptError(ReceiptError::Reason::NotADanfe, QString::fromUtf8(e.what()));
    }
}

QByteArray DanfeNfce::receipt(const QByteArray &noteXml)
{
    return receipt(read(noteXml));
}

QByteArray DanfeNfce::receipt(const DanfeData &data)
{
    // An offline note not yet authorised goes out in two copies: one stays in the shop until the
    // state has it. Once authorised, it prints like any other.
    if (data.tpEmis == 9 && data.protocol.isEmpty())
        return layout(data, Copy::Consumer) + layout(data, Copy::Shop);
    return layout(data);
}

} // namespace balcor::nfce
