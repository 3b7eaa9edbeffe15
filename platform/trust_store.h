#pragma once
// The certificate authorities that HTTPS connections trust, where the system
// keeps them in a store of its own (Windows). Elsewhere the tests name their
// authority through SSL_CERT_FILE instead.
#include <cstdint>
#include <vector>

namespace platform {

// Adds a certificate authority, a DER-encoded certificate, to the trusted
// roots of the whole machine. True when it is there afterwards, also when it
// was there before.
bool TrustCertificateAuthority(const std::vector<std::uint8_t>& certificate);

}  // namespace platform
