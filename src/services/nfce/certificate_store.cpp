#include "services/nfce/certificate_store.h"

#include "platform/local_store.h"

namespace balcor::nfce {

namespace {

const QString kFileKey = QStringLiteral("nfceCertificate");
const QString kPasswordKey = QStringLiteral("nfceCertificatePassword");

} // namespace

A1Certificate CertificateStore::install(LocalStore &store, const QByteArray &pkcs12,
                                        const QByteArray &password)
{
    A1Certificate certificate = A1Certificate::fromPkcs12(pkcs12, password);
    const int failedBefore = store.failedWrites();
    keep(store, pkcs12, password);
    store.flush();
    if (store.failedWrites() != failedBefore)
        throw CertificateError("não foi possível gravar o certificado nos dados locais");
    return certificate;
}

std::optional<A1Certificate> CertificateStore::installed(const LocalStore &store)
{
    const std::optional<Kept> file = kept(store);
    if (!file)
        return std::nullopt;
    return A1Certificate::fromPkcs12(file->pkcs12, file->password);
}

std::optional<CertificateStore::Kept> CertificateStore::kept(const LocalStore &store)
{
    const StoreValue file = store.get(kFileKey);
    const StoreValue password = store.get(kPasswordKey);
    if (file.isNothing() || password.isNothing())
        return std::nullopt;
    return Kept {QByteArray::fromBase64(file.asText().toLatin1()), password.asText().toUtf8()};
}

void CertificateStore::keep(LocalStore &store, const QByteArray &pkcs12, const QByteArray &password)
{
    store.put(kFileKey, StoreValue::text(QString::fromLatin1(pkcs12.toBase64())));
    store.put(kPasswordKey, StoreValue::text(QString::fromUtf8(password)));
}

} // namespace balcor::nfce
