#pragma once

#include <QByteArray>
#include <QString>

namespace balcor::sefazsim {

/// Writes the stand-in's test PKI into dir: ca.pem/ca.key (the CA), servidor.pem/servidor.key
/// (127.0.0.1, signed by the CA) and a1.pfx (the shop's A1 for cnpj in the ICP-Brasil form:
/// "NAME:CNPJ" common name and the CNPJ in otherName 2.16.76.1.3.3, AES-256, password).
/// Returns an error text, empty on success.
QString writeTestCertificates(const QString &dir, const QString &cnpj, const QByteArray &password);

} // namespace balcor::sefazsim
