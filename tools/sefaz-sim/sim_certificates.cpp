#include "sim_certificates.h"

#include <QDir>
#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace balcor::sefazsim {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newRsaKey()
{
    KeyPtr key(EVP_RSA_gen(2048), &EVP_PKEY_free);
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

CertPtr newCertificate(EVP_PKEY *key, const QList<QPair<const char *, QByteArray>> &subject,
                       X509 *issuer, long serial, int days)
{
    CertPtr cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(days) * 86400);
    X509_NAME *name = X509_NAME_new();
    for (const auto &[field, value] : subject)
        addName(name, field, value);
    X509_set_subject_name(cert.get(), name);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_NAME_free(name);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

template<class Write>
QByteArray toPem(Write write)
{
    BIO *bio = BIO_new(BIO_s_mem());
    write(bio);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray out(data, size);
    BIO_free(bio);
    return out;
}

void writeFile(const QString &path, const QByteArray &bytes, bool secret)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    if (secret)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw std::runtime_error("cannot write " + path.toStdString());
}

} // namespace

QString writeTestCertificates(const QString &dirPath, const QString &cnpj,
                              const QByteArray &password)
{
    try {
        if (cnpj.size() != 14)
            throw std::runtime_error("the CNPJ has 14 characters");
        QDir dir(dirPath);
        if (!dir.mkpath(QStringLiteral(".")))
            throw std::runtime_error("cannot create " + dirPath.toStdString());

        KeyPtr caKey = newRsaKey();
        CertPtr ca = newCertificate(
                caKey.get(),
                {{"C", "BR"}, {"O", "ICP-Brasil de Teste"}, {"CN", "AC Teste SEFAZ Simulada"}},
                nullptr, 1, 3650);
        addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
        addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
        X509_sign(ca.get(), caKey.get(), EVP_sha256());

        KeyPtr serverKey = newRsaKey();
        CertPtr server = newCertificate(serverKey.get(), {{"C", "BR"}, {"CN", "127.0.0.1"}},
                                        ca.get(), 2, 825);
        addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
        addExtension(server.get(), ca.get(), NID_key_usage,
                     "critical,digitalSignature,keyEncipherment");
        addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
        addExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        X509_sign(server.get(), caKey.get(), EVP_sha256());

        KeyPtr shopKey = newRsaKey();
        CertPtr shop = newCertificate(shopKey.get(),
                                      {{"C", "BR"},
                                       {"O", "ICP-Brasil"},
                                       {"OU", "Certificado PJ A1"},
                                       {"CN", "LOJA DE TESTE:" + cnpj.toLatin1()}},
                                      ca.get(), 3, 365);
        addExtension(shop.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
        addExtension(shop.get(), ca.get(), NID_key_usage,
                     "critical,digitalSignature,nonRepudiation,keyEncipherment");
        addExtension(shop.get(), ca.get(), NID_ext_key_usage, "clientAuth,emailProtection");
        const QByteArray san = "otherName:2.16.76.1.3.4;OCTETSTRING:0000000000000000000000000000"
                               "0000000000000000000,otherName:2.16.76.1.3.3;OCTETSTRING:"
                + cnpj.toLatin1() + ",otherName:2.16.76.1.3.7;OCTETSTRING:000000000000";
        addExtension(shop.get(), ca.get(), NID_subject_alt_name, san.constData());
        X509_sign(shop.get(), caKey.get(), EVP_sha256());

        STACK_OF(X509) *chain = sk_X509_new_null();
        sk_X509_push(chain, ca.get());
        PKCS12 *p12 = PKCS12_create(password.constData(), "a1", shopKey.get(), shop.get(), chain,
                                    NID_aes_256_cbc, NID_aes_256_cbc, 2048, 2048, 0);
        sk_X509_free(chain);
        if (!p12)
            throw std::runtime_error("PKCS12_create failed");
        unsigned char *der = nullptr;
        const int size = i2d_PKCS12(p12, &der);
        const QByteArray pfx(reinterpret_cast<const char *>(der), size);
        OPENSSL_free(der);
        PKCS12_free(p12);

        writeFile(dir.filePath(QStringLiteral("ca.pem")),
                  toPem([&](BIO *b) { PEM_write_bio_X509(b, ca.get()); }), false);
        writeFile(dir.filePath(QStringLiteral("ca.key")), toPem([&](BIO *b) {
                      PEM_write_bio_PrivateKey(b, caKey.get(), nullptr, nullptr, 0, nullptr,
                                               nullptr);
                  }),
                  true);
        writeFile(dir.filePath(QStringLiteral("servidor.pem")),
                  toPem([&](BIO *b) { PEM_write_bio_X509(b, server.get()); }), false);
        writeFile(dir.filePath(QStringLiteral("servidor.key")), toPem([&](BIO *b) {
                      PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr,
                                               nullptr);
                  }),
                  true);
        writeFile(dir.filePath(QStringLiteral("a1.pfx")), pfx, true);
        return {};
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
}

} // namespace balcor::sefazsim
