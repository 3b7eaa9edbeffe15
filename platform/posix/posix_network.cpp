/*
 * Reads a certificate file path from SSL_CERT_FILE, empty when unset.
 */
#include <cstdlib>

#include "platform/encoding.h"
#include "platform/network.h"

namespace platform {

std::wstring TrustedCertificatesFile() {
    const char* file = std::getenv("SSL_CERT_FILE");
    return file ? Widen(file) : std::wstring();
}

}  // namespace platform
