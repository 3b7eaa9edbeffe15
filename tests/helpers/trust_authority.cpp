// Adds the test server's certificate authority to the machine's trusted roots,
// so that the Windows program's HTTPS requests trust it:
//
//   trust_authority CERTIFICATE.der
#include <cstdio>
#include <vector>

#include "platform/encoding.h"
#include "platform/filesystem.h"
#include "platform/trust_store.h"

int main(int argc, char** argv) {
    platform::InitLocale();
    if (argc != 2) {
        std::fputs("usage: trust_authority CERTIFICATE.der\n", stderr);
        return 2;
    }
    auto file = platform::File::Open(platform::Widen(argv[1]), platform::File::Mode::Read);
    std::vector<std::uint8_t> certificate;
    std::uint8_t buffer[4096];
    for (std::int64_t n; file && (n = file->Read(buffer, sizeof buffer)) > 0;) {
        certificate.insert(certificate.end(), buffer, buffer + n);
    }
    if (certificate.empty() || !platform::TrustCertificateAuthority(certificate)) {
        std::fprintf(stderr, "trust_authority: cannot add %s to the trusted roots\n", argv[1]);
        return 1;
    }
    return 0;
}
