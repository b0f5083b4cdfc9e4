#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace balcor::test {

/// How a test A1 file is made.
struct A1Spec
{
    QString cnpj = QStringLiteral("61099008000222");
    QString name = QStringLiteral("BALCOR COSMETICOS LTDA");
    QByteArray password = "senha-de-teste";
    int validFromDays = -10; ///< days from now
    int validUntilDays = 365;
    /// RC2-40 with 3DES for the key, as Windows exports; otherwise AES-256.
    bool legacyRc2 = false;
    /// The CNPJ only in the common name ("NAME:CNPJ"), no otherName.
    bool cnpjInCommonNameOnly = false;
    /// The file carries the key of another certificate.
    bool foreignKey = false;
};

/// A test certificate authority made at run time (never a committed key), and A1 files it
/// issues in the ICP-Brasil form: CNPJ in the subject's common name and in the otherName
/// 2.16.76.1.3.3 of subjectAltName.
class TestPki
{
public:
    TestPki();
    ~TestPki();
    /// The CA certificate, PEM; also written as caPemPath() for the command-line tools.
    QByteArray caPem() const;
    QString caPemPath() const;
    QString dir() const { return m_dir.path(); }
    /// A PKCS#12 file's bytes.
    QByteArray makeA1(const A1Spec &spec) const;
    /// makeA1() written to `name` in dir(); returns the path.
    QString writeA1(const QString &name, const A1Spec &spec) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
    QTemporaryDir m_dir;
};

/// Errors of libxml2's validation of `xml` against a schema of an NF-e package of
/// reference/nfe-xsd (the empty text when valid). By default the package with the Simples
/// Nacional's IBS/CBS fields, which notes of the older layout satisfy too: notes built "now"
/// carry the groups from the day they start.
QString nfeSchemaErrors(const QByteArray &xml,
                        const QString &schemaFile = QStringLiteral("nfe_v4.00.xsd"),
                        const QString &package = QStringLiteral("PL_010_V1.30_NT2026.005"));

/// Runs the xmlsec1 tool on the note as the state would: --verify with the Id attribute of
/// infNFe and the CA trusted. Returns its exit code and writes its output to `output`.
int xmlsecVerify(const QByteArray &note, const QString &caPemPath, QString *output = nullptr,
                 const char *idElement = "infNFe");

/// Runs the xmllint tool on the note against nfe_v4.00.xsd of a schema package of
/// reference/nfe-xsd ("PL_010_V1.30", ...). Returns its exit code and writes its output to
/// `output`. On Windows, where there is no xmllint program, libxml2's validation in this process.
int xmllintValidate(const QByteArray &note, const QString &package, QString *output = nullptr);

} // namespace balcor::test
