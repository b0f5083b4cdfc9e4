#include "services/nfce/a1_certificate.h"

#include "platform/app_folders.h"
#include "services/tax_id.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace balcor::nfce {

using namespace Qt::StringLiterals;

namespace {

/// ICP-Brasil: the CNPJ of the legal person a certificate is issued to.
constexpr const char *kOidCnpj = "2.16.76.1.3.3";

QString lastOpenSslError()
{
    const unsigned long code = ERR_peek_last_error();
    char text[256] = {};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return QString::fromLatin1(text);
}

QDateTime fromAsn1Time(const ASN1_TIME *time)
{
    struct tm parts = {};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    return QDateTime(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                     QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
}

QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, size);
}

QString keyCharacters(const QByteArray &text)
{
    QString out;
    for (const char c : text)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))
            out += QLatin1Char(c);
    return out;
}

} // namespace

struct A1Certificate::State
{
    X509 *certificate = nullptr;
    EVP_PKEY *key = nullptr;
    STACK_OF(X509) *chain = nullptr;

    ~State()
    {
        X509_free(certificate);
        EVP_PKEY_free(key);
        sk_X509_pop_free(chain, X509_free);
    }
};

namespace {

/// Holds the providers for the program's life and gives them back at exit. OpenSSL's own clean-up
/// at exit frees only the providers nobody holds, so the ones loaded here must be unloaded first:
/// this object is made after OpenSSL has set up its clean-up (the first load does that), and
/// objects made later are destroyed earlier, so the unload comes before OpenSSL's clean-up.
struct LoadedProviders final
{
    OSSL_PROVIDER *legacy = nullptr;
    OSSL_PROVIDER *standard = nullptr;

    LoadedProviders()
    {
        // An installation that carries OpenSSL with it (Windows) keeps the modules beside the
        // program: the folder compiled into the library is the build machine's.
        const QString modules = AppFolders::program() + u"/ossl-modules"_s;
        if (qEnvironmentVariableIsEmpty("OPENSSL_MODULES") && QFileInfo(modules).isDir())
            OSSL_PROVIDER_set_default_search_path(nullptr, QFile::encodeName(modules).constData());
        // Loading "legacy" explicitly stops OpenSSL from loading "default" implicitly, so both.
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        standard = OSSL_PROVIDER_load(nullptr, "default");
        ERR_clear_error();
    }
    ~LoadedProviders()
    {
        if (standard)
            OSSL_PROVIDER_unload(standard);
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
    }
    LoadedProviders(const LoadedProviders &) = delete;
    LoadedProviders &operator=(const LoadedProviders &) = delete;
};

} // namespace

void loadOpenSslProviders()
{
    static const LoadedProviders providers;
}

A1Certificate A1Certificate::fromPkcs12(const QByteArray &pkcs12, const QByteArray &password)
{
    loadOpenSslProviders();
    if (pkcs12.isEmpty())
        throw CertificateError("o arquivo do certificado está vazio");
    BIO *bio = BIO_new_mem_buf(pkcs12.constData(), int(pkcs12.size()));
    PKCS12 *p12 = d2i_PKCS12_bio(bio, nullptr);
    BIO_free(bio);
    if (!p12) {
        ERR_clear_error();
        throw CertificateError("o arquivo não é um certificado PKCS#12 (.pfx/.p12)");
    }
    const QByteArray pass = password; // keeps a terminating NUL for OpenSSL
    if (PKCS12_verify_mac(p12, pass.constData(), int(pass.size())) != 1) {
        PKCS12_free(p12);
        ERR_clear_error();
        throw CertificateError("senha do certificado incorreta");
    }
    auto state = std::make_shared<State>();
    const int parsed
            = PKCS12_parse(p12, pass.constData(), &state->key, &state->certificate, &state->chain);
    PKCS12_free(p12);
    if (parsed != 1)
        throw CertificateError(
                QString(u"não foi possível ler o certificado: "_s + lastOpenSslError())
                        .toStdString());
    // OpenSSL pairs the certificate with the key by the key itself: a file whose key belongs to
    // none of its certificates comes back without one.
    if (!state->certificate && state->key && state->chain && sk_X509_num(state->chain) > 0)
        throw CertificateError("a chave privada do arquivo não corresponde ao certificado");
    if (!state->certificate)
        throw CertificateError("o arquivo não traz o certificado");
    if (!state->key)
        throw CertificateError("o arquivo não traz a chave privada do certificado");
    A1Certificate out;
    out.m_state = std::move(state);
    return out;
}

QString A1Certificate::subject() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, X509_get_subject_name(m_state->certificate), 0,
                       XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    const QString text = QString::fromUtf8(bioBytes(bio));
    BIO_free(bio);
    return text;
}

QString A1Certificate::cnpj() const
{
    ASN1_OBJECT *cnpjOid = OBJ_txt2obj(kOidCnpj, 1);
    QString found;
    auto *names = static_cast<GENERAL_NAMES *>(
            X509_get_ext_d2i(m_state->certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && found.isEmpty(); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        ASN1_OBJECT *oid = nullptr;
        ASN1_TYPE *value = nullptr;
        if (GENERAL_NAME_get0_otherName(name, &oid, &value) != 1 || OBJ_cmp(oid, cnpjOid) != 0)
            continue;
        // Issuers write it as OCTET STRING, PrintableString or UTF8String: all are strings.
        if (value && value->type != V_ASN1_BOOLEAN && value->type != V_ASN1_NULL
            && value->type != V_ASN1_OBJECT && value->value.asn1_string) {
            const ASN1_STRING *text = value->value.asn1_string;
            found = keyCharacters(
                            QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)),
                                       ASN1_STRING_length(text)))
                            .left(14);
        }
    }
    GENERAL_NAMES_free(names);
    ASN1_OBJECT_free(cnpjOid);
    if (found.size() == 14)
        return found;

    // ICP-Brasil common names read "NAME:CNPJ".
    char cn[512] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(m_state->certificate), NID_commonName, cn,
                                  sizeof cn)
        > 0) {
        const QByteArray common(cn);
        const qsizetype colon = common.lastIndexOf(':');
        if (colon >= 0) {
            const QString digits = keyCharacters(common.mid(colon + 1));
            if (digits.size() == 14)
                return digits;
        }
    }
    return {};
}

QDateTime A1Certificate::notBefore() const
{
    return fromAsn1Time(X509_get0_notBefore(m_state->certificate));
}

QDateTime A1Certificate::notAfter() const
{
    return fromAsn1Time(X509_get0_notAfter(m_state->certificate));
}

bool A1Certificate::keyMatches() const
{
    const bool matches = X509_check_private_key(m_state->certificate, m_state->key) == 1;
    ERR_clear_error();
    return matches;
}

QByteArray A1Certificate::certificateDer() const
{
    unsigned char *der = nullptr;
    const int size = i2d_X509(m_state->certificate, &der);
    QByteArray out(reinterpret_cast<const char *>(der), size > 0 ? size : 0);
    OPENSSL_free(der);
    return out;
}

QByteArray A1Certificate::certificatePem() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, m_state->certificate);
    QByteArray out = bioBytes(bio);
    BIO_free(bio);
    return out;
}

QByteArray A1Certificate::privateKeyPem() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, m_state->key, nullptr, nullptr, 0, nullptr, nullptr);
    QByteArray out = bioBytes(bio);
    BIO_free(bio);
    return out;
}

QByteArray A1Certificate::chainPem() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    for (int i = 0; m_state->chain && i < sk_X509_num(m_state->chain); ++i)
        PEM_write_bio_X509(bio, sk_X509_value(m_state->chain, i));
    QByteArray out = bioBytes(bio);
    BIO_free(bio);
    return out;
}

CertificateCheck A1Certificate::check(const QString &unitCnpj, const QDateTime &now) const
{
    CertificateCheck result;
    const QString format = u"dd/MM/yyyy"_s;
    const QDateTime from = notBefore();
    const QDateTime until = notAfter();
    if (!from.isValid() || !until.isValid())
        result.problems << u"o certificado não tem um período de validade legível"_s;
    else if (now < from)
        result.problems << u"o certificado só vale a partir de "_s
                        + from.toLocalTime().toString(format);
    else if (now > until)
        result.problems << u"o certificado venceu em "_s + until.toLocalTime().toString(format);
    else if (now.daysTo(until) <= 30)
        result.warning = u"o certificado vence em "_s + QString::number(now.daysTo(until))
                + u" dias ("_s + until.toLocalTime().toString(format)
                + u"): providencie a renovação"_s;
    if (EVP_PKEY_get_base_id(m_state->key) != EVP_PKEY_RSA)
        result.problems << u"a chave do certificado não é RSA"_s;
    else if (!keyMatches())
        result.problems << u"a chave privada do arquivo não corresponde ao certificado"_s;
    const QString own = cnpj();
    const QString unit = cnpjCharacters(unitCnpj);
    if (own.isEmpty())
        result.problems << u"o certificado não traz CNPJ (não é um e-CNPJ ICP-Brasil)"_s;
    else if (unit.size() != 14)
        result.problems << u"a unidade não tem CNPJ para comparar com o do certificado"_s;
    else if (own.left(8) != unit.left(8))
        result.problems << u"o CNPJ do certificado ("_s + own
                        + u") não é da mesma empresa que o da unidade ("_s + unit + u')';
    result.accepted = result.problems.isEmpty();
    return result;
}

QByteArray A1Certificate::signSha1(const QByteArray &data) const
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    size_t size = 0;
    QByteArray signature;
    bool ok = EVP_DigestSignInit(context, nullptr, EVP_sha1(), nullptr, m_state->key) == 1
            && EVP_DigestSign(context, nullptr, &size,
                              reinterpret_cast<const unsigned char *>(data.constData()),
                              size_t(data.size()))
                    == 1;
    if (ok) {
        signature.resize(qsizetype(size));
        ok = EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &size,
                            reinterpret_cast<const unsigned char *>(data.constData()),
                            size_t(data.size()))
                == 1;
        signature.resize(qsizetype(size));
    }
    EVP_MD_CTX_free(context);
    if (!ok)
        throw CertificateError(
                QString(u"não foi possível assinar com o certificado: "_s + lastOpenSslError())
                        .toStdString());
    return signature;
}

X509 *A1Certificate::x509() const
{
    return m_state->certificate;
}

EVP_PKEY *A1Certificate::privateKey() const
{
    return m_state->key;
}

} // namespace balcor::nfce
