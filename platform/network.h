#pragma once
// What the system says about HTTP(S) transfers.
#include <string>

namespace platform {

// The file of certificate authorities that the user named in place of the
// system's trust store, or empty when the system's own store applies.
std::wstring TrustedCertificatesFile();

}  // namespace platform
