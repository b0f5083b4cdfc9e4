#pragma once

#include "services/nfce/a1_certificate.h"

#include <optional>

namespace balcor {
class LocalStore;
}

namespace balcor::nfce {

/// The unit's A1 certificate kept in the local store: the PKCS#12 bytes and their password, each
/// encrypted like every value of the store; never in a file in the clear, never in a log.
class CertificateStore
{
public:
    CertificateStore() = delete;

    /// Reads the file with its password (raises CertificateError) and keeps both, written to
    /// disk before it returns. The caller has checked the certificate for the unit.
    static A1Certificate install(LocalStore &store, const QByteArray &pkcs12,
                                 const QByteArray &password);
    /// The installed certificate, or nothing. Raises CertificateError when what is kept no
    /// longer reads.
    static std::optional<A1Certificate> installed(const LocalStore &store);

    /// The kept file and password, as they are in the store. Read on the store's thread; opening
    /// them (fromPkcs12 costs the key derivation) can then be done on another.
    struct Kept
    {
        QByteArray pkcs12;
        QByteArray password;
    };
    static std::optional<Kept> kept(const LocalStore &store);
    /// Puts the file and its password into the store without waiting for the disk (flush, or a
    /// flusher on another thread, does). The caller has read and checked the certificate.
    static void keep(LocalStore &store, const QByteArray &pkcs12, const QByteArray &password);
};

} // namespace balcor::nfce
