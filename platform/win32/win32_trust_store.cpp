/*
 * Adds an encoded certificate to the local machine's root store, which makes it a trust anchor for
 * all users; writing there normally needs administrator rights.
 */
#include "platform/win32/win32.h"

#include <wincrypt.h>

#include "platform/trust_store.h"

namespace platform {

bool TrustCertificateAuthority(const std::vector<std::uint8_t>& certificate) {
    const HCERTSTORE store =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store == nullptr) {
        return false;
    }
    // A certificate already in the store is kept and counts as success, so repeating the call does
    // no harm.
    const bool added =
        ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, certificate.data(),
                                           static_cast<DWORD>(certificate.size()),
                                           CERT_STORE_ADD_USE_EXISTING, nullptr) != 0;
    ::CertCloseStore(store, 0);
    return added;
}

}  // namespace platform
