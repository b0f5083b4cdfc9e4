#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace balcor::sim {

/// The shop as a SAT device writes it into the documents it authorises.
struct CfeEmitter
{
    QString cnpj; // 14 digits
    QString stateTaxId; // digits
    QString legalName;
    QString tradeName;
    QString street;
    QString number;
    QString district;
    QString city;
    QString zip;
};

struct CfeItem
{
    qint64 code = 0;
    QString description;
    QString ncm;
    QString cfop;
    QString unit;
    qint64 qtyMilli = 1000; // quantity in thousandths
    qint64 unitPriceCents = 0;
    qint64 discountCents = 0;
    int origin = 0;
    QString csosn;
    QString pis;
    QString cofins;
};

struct CfePayment
{
    QString code; // cMP, two digits
    qint64 amountCents = 0;
};

/// What a SAT device assigns to one document it authorises.
struct CfeStamp
{
    QDateTime at; // local time of authorisation
    int number = 0; // nCFe
    int randomCode = 0; // cNF, six digits
    QString satSerial; // nserieSAT, nine digits
};

struct CfeSale
{
    CfeEmitter emitter;
    CfeStamp stamp;
    QString customerTaxId; // digits only; empty for none
    QString customerName;
    QList<CfeItem> items;
    QList<CfePayment> payments;
};

/// The 44-digit access key of a CF-e: cUF, AAMM, issuer CNPJ, model 59, SAT serial, number,
/// random code and the modulo-11 check digit.
QString cfeAccessKey(const CfeEmitter &emitter, const CfeStamp &stamp);

/// An authorised CF-e of a sale, on one line as devices return it, for demo sales that the data
/// shows as already emitted (the app prints its receipt from this text).
QByteArray authorisedSaleXml(const CfeSale &sale);
/// The authorised cancellation of the CF-e saleKey, stamped by cancel.
QByteArray authorisedCancelXml(const CfeSale &sale, const QString &saleKey, const CfeStamp &cancel);
/// The total of the CF-e (sum of the product lines after their discounts), in cents.
qint64 cfeTotalCents(const CfeSale &sale);

} // namespace balcor::sim
