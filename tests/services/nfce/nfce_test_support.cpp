#include "nfce_test_support.h"

#include "services/nfce/a1_certificate.h"
#include "support/test_paths.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace balcor::test {

namespace {

EVP_PKEY *newRsaKey()
{
    EVP_PKEY *key = EVP_RSA_gen(2048);
    if (!key)
        throw std::runtime_error("RSA key generation failed");
    return key;
}

void addName(X509_NAME *name, const char *field, const QByteArray &value)
{
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(value.constData()),
                               int(value.size()), -1, 0);
}

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        throw std::runtime_error(std::string("bad extension ") + value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

X509 *newCertificate(EVP_PKEY *key, X509_NAME *subject, X509 *issuer, int fromDays, int untilDays,
                     long serial)
{
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), long(fromDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), long(untilDays) * 86400);
    X509_set_subject_name(cert, subject);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
    X509_set_pubkey(cert, key);
    return cert;
}

QByteArray pem(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray out(data, size);
    BIO_free(bio);
    return out;
}

/// A file whose key and certificate claim to belong together (same localKeyID) but do not:
/// PKCS12_create refuses to make one, so the bags are put together by hand.
PKCS12 *mismatchedPkcs12(const QByteArray &password, EVP_PKEY *key, X509 *cert)
{
    STACK_OF(PKCS12_SAFEBAG) *certBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG) *keyBags = nullptr;
    unsigned char id[] = {1, 2, 3, 4};
    PKCS12_SAFEBAG *certBag = PKCS12_add_cert(&certBags, cert);
    PKCS12_SAFEBAG *keyBag
            = PKCS12_add_key(&keyBags, key, 0, 2048, NID_aes_256_cbc, password.constData());
    PKCS12_add_localkeyid(certBag, id, sizeof id);
    PKCS12_add_localkeyid(keyBag, id, sizeof id);
    STACK_OF(PKCS7) *safes = nullptr;
    PKCS12_add_safe(&safes, certBags, NID_aes_256_cbc, 2048, password.constData());
    PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
    PKCS12 *p12 = PKCS12_add_safes(safes, 0);
    PKCS12_set_mac(p12, password.constData(), -1, nullptr, 0, 2048, nullptr);
    sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return p12;
}

} // namespace

struct TestPki::State
{
    EVP_PKEY *caKey = nullptr;
    X509 *ca = nullptr;
    mutable long serial = 100;
    ~State()
    {
        X509_free(ca);
        EVP_PKEY_free(caKey);
    }
};

TestPki::TestPki()
    : m_state(std::make_unique<State>())
{
    nfce::loadOpenSslProviders();
    m_state->caKey = newRsaKey();
    X509_NAME *name = X509_NAME_new();
    addName(name, "C", "BR");
    addName(name, "O", "ICP-Brasil de Teste");
    addName(name, "CN", "AC Teste Balcor");
    m_state->ca = newCertificate(m_state->caKey, name, nullptr, -3650, 3650, 1);
    X509_NAME_free(name);
    addExtension(m_state->ca, m_state->ca, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(m_state->ca, m_state->ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(m_state->ca, m_state->ca, NID_subject_key_identifier, "hash");
    X509_sign(m_state->ca, m_state->caKey, EVP_sha256());
    QFile file(caPemPath());
    if (!file.open(QIODevice::WriteOnly) || file.write(caPem()) <= 0)
        throw std::runtime_error("cannot write the test CA");
}

TestPki::~TestPki() = default;

QByteArray TestPki::caPem() const
{
    return pem(m_state->ca);
}

QString TestPki::caPemPath() const
{
    return m_dir.filePath(QStringLiteral("ca.pem"));
}

QByteArray TestPki::makeA1(const A1Spec &spec) const
{
    EVP_PKEY *key = newRsaKey();
    X509_NAME *name = X509_NAME_new();
    addName(name, "C", "BR");
    addName(name, "O", "ICP-Brasil");
    addName(name, "OU", "Certificado PJ A1");
    addName(name, "CN", (spec.name + QStringLiteral(":") + spec.cnpj).toUtf8());
    X509 *cert = newCertificate(key, name, m_state->ca, spec.validFromDays, spec.validUntilDays,
                                ++m_state->serial);
    X509_NAME_free(name);
    addExtension(cert, m_state->ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, m_state->ca, NID_key_usage,
                 "critical,digitalSignature,nonRepudiation,keyEncipherment");
    addExtension(cert, m_state->ca, NID_ext_key_usage, "clientAuth,emailProtection");
    if (!spec.cnpjInCommonNameOnly) {
        // ICP-Brasil e-CNPJ: the responsible person's data, the CNPJ, the INSS number.
        const QByteArray san = "otherName:2.16.76.1.3.4;OCTETSTRING:000000000000000000000000000"
                               "000000000000000000000,otherName:2.16.76.1.3.3;OCTETSTRING:"
                + spec.cnpj.toLatin1()
                + ",otherName:2.16.76.1.3.7;OCTETSTRING:000000000000,email:nfe@balcor.test";
        addExtension(cert, m_state->ca, NID_subject_alt_name, san.constData());
    }
    X509_sign(cert, m_state->caKey, EVP_sha256());

    EVP_PKEY *fileKey = key;
    if (spec.foreignKey)
        fileKey = newRsaKey();
    STACK_OF(X509) *chain = sk_X509_new_null();
    sk_X509_push(chain, m_state->ca);
    const QByteArray password = spec.password;
    PKCS12 *p12 = spec.foreignKey ? mismatchedPkcs12(password, fileKey, cert)
            : spec.legacyRc2      ? PKCS12_create(password.constData(), "a1", fileKey, cert, chain,
                                                  NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                                  NID_pbe_WithSHA1And40BitRC2_CBC, 2048, 2048, 0)
                                  : PKCS12_create(password.constData(), "a1", fileKey, cert, chain,
                                                  NID_aes_256_cbc, NID_aes_256_cbc, 2048, 2048, 0);
    sk_X509_free(chain);
    if (!p12)
        throw std::runtime_error("PKCS12_create failed");
    unsigned char *der = nullptr;
    const int size = i2d_PKCS12(p12, &der);
    QByteArray out(reinterpret_cast<const char *>(der), size);
    OPENSSL_free(der);
    PKCS12_free(p12);
    X509_free(cert);
    if (fileKey != key)
        EVP_PKEY_free(fileKey);
    EVP_PKEY_free(key);
    return out;
}

QString TestPki::writeA1(const QString &name, const A1Spec &spec) const
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    const QByteArray bytes = makeA1(spec);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write the A1 file");
    return path;
}

namespace {

void collectError(void *data, const xmlError *error)
{
    auto *text = static_cast<QString *>(data);
    *text += QString::fromUtf8(error->message).trimmed() + QStringLiteral(" (line ")
            + QString::number(error->line) + QStringLiteral(")\n");
}

} // namespace

QString nfeSchemaErrors(const QByteArray &xml, const QString &schemaFile, const QString &package)
{
    // Parsing the schema package takes a while: once per schema per test program. The table
    // is never destroyed, so that the schemas stay reachable to the end (a static map would go
    // at exit with the only pointers to them, and the leak checker would report them).
    static std::mutex mutex;
    static auto *const schemas = new std::map<QString, xmlSchemaPtr>;
    std::lock_guard lock(mutex);
    xmlSchemaPtr &schema = (*schemas)[package + u'/' + schemaFile];
    if (!schema) {
        const QByteArray path = QDir(sharedDir() + QStringLiteral("/reference/nfe-xsd/") + package)
                                        .filePath(schemaFile)
                                        .toLocal8Bit();
        xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(path.constData());
        schema = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
        if (!schema)
            return QStringLiteral("the schema ") + schemaFile + QStringLiteral(" does not load");
    }
    xmlDocPtr doc
            = xmlReadMemory(xml.constData(), int(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET);
    if (!doc)
        return QStringLiteral("not well-formed XML");
    QString errors;
    xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(schema);
    xmlSchemaSetValidStructuredErrors(
            validator, [](void *data, xmlErrorPtr error) { collectError(data, error); }, &errors);
    const int result = xmlSchemaValidateDoc(validator, doc);
    xmlSchemaFreeValidCtxt(validator);
    xmlFreeDoc(doc);
    if (result != 0 && errors.isEmpty())
        errors = QStringLiteral("invalid (code ") + QString::number(result) + u')';
    return errors;
}

namespace {

/// Runs `program` with `arguments` and then a file holding `bytes`; its exit code (negative
/// when it could not run to its end) and, in `output`, what it printed.
int runOnFile(const QByteArray &bytes, const QString &program, QStringList arguments,
              QString *output)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("note.xml"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return -2;
    file.close();
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments << path);
    if (!process.waitForFinished(60000))
        return -1;
    if (output)
        *output = QString::fromUtf8(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

int xmlsecVerify(const QByteArray &note, const QString &caPemPath, QString *output,
                 const char *idElement)
{
    return runOnFile(
            note, QStringLiteral("xmlsec1"),
            {QStringLiteral("--verify"), QStringLiteral("--id-attr:Id"),
             QStringLiteral("http://www.portalfiscal.inf.br/nfe:") + QLatin1String(idElement),
             QStringLiteral("--trusted-pem"), caPemPath},
            output);
}

int xmllintValidate(const QByteArray &note, const QString &package, QString *output)
{
#ifdef Q_OS_WIN
    // The libraries' build for Windows makes no xmllint.exe, and a Windows program cannot start
    // the Linux one: there the same libxml2 validation runs in this process, answered as xmllint
    // does (0 when valid, 3 when not).
    const QString errors = nfeSchemaErrors(note, QStringLiteral("nfe_v4.00.xsd"), package);
    if (output)
        *output = errors;
    return errors.isEmpty() ? 0 : 3;
#else
    return runOnFile(note, QStringLiteral("xmllint"),
                     {QStringLiteral("--noout"), QStringLiteral("--nonet"),
                      QStringLiteral("--schema"),
                      sharedDir() + QStringLiteral("/reference/nfe-xsd/") + package
                              + QStringLiteral("/nfe_v4.00.xsd")},
                     output);
#endif
}

} // namespace balcor::test
