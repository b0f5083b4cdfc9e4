#pragma once

#include <QHash>
#include <QString>

#include <pugixml.hpp>

namespace balcor::sefazsim {

/// A rejection of the state: cStat and xMotivo. cStat 0 means none.
struct Rejection
{
    int cStat = 0;
    QString motivo;
    explicit operator bool() const { return cStat != 0; }
};

/// The CSCs the state holds: per CNPJ, token by identifier (without leading zeros).
using CscRegistry = QHash<QString, QHash<QString, QString>>;

/// What the state checks of a note's infNFeSupl: the consultation addresses for the environment,
/// then the QR code's parameters against the note, its CSC identifier against those registered
/// for the emitter's CNPJ and its hash against that CSC. `infNFe` and `nfe` are the note's.
struct QrCodeCheck
{
    QString qrCodeUrl; ///< expected base of qrCode (before "?p=")
    QString consultUrl; ///< expected urlChave
    const CscRegistry *cscs = nullptr;

    Rejection check(pugi::xml_node nfe) const;
};

/// SP's addresses for the environment.
QString defaultQrCodeUrl(int tpAmb);
QString defaultConsultUrl(int tpAmb);

} // namespace balcor::sefazsim
