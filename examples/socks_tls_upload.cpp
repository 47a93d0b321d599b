// Uploads one file over FTPS (explicit TLS: AUTH TLS, then protected data connections)
// through a SOCKS 5 proxy.
//
//   socks_tls_upload HOST PORT USER PASSWORD LOCAL-FILE REMOTE-FILE SOCKS-HOST SOCKS-PORT
//                    [CA-FILE]
//
// The server's certificate must verify against the system's roots, or against the PEM
// certificate of CA-FILE (a private CA); a certificate that fails is refused.
#include <ratewell/ftp/ztFtp.h>
#include <ratewell/platform/ztX509.h>
#include <ratewell/rtl/ztException.h>
#include <ratewell/rtl/ztFileStream.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

// Makes this process trust the PEM certificate in AFile as a root, beside the system's.
void TrustCertificateFile(const std::string& AFile) {
    std::ifstream in(AFile, std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const cryptoapi::PCCERT_CONTEXT certificate = cryptoapi::CertCreateCertificateContext(
        cryptoapi::X509_ASN_ENCODING, reinterpret_cast<const std::uint8_t*>(pem.data()),
        pem.size());
    if (certificate == nullptr) {
        throw std::runtime_error("\"" + AFile + "\" holds no PEM certificate");
    }
    const bool trusted = cryptoapi::CertAddTrustedRoot(certificate);
    cryptoapi::CertFreeCertificateContext(certificate);
    if (!trusted) {
        throw std::runtime_error("\"" + AFile + "\" could not be trusted");
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 9 || argc > 10) {
        std::cerr << "usage: " << argv[0]
                  << " HOST PORT USER PASSWORD LOCAL-FILE REMOTE-FILE SOCKS-HOST SOCKS-PORT"
                     " [CA-FILE]\n";
        return 2;
    }
    try {
        if (argc == 10) {
            TrustCertificateFile(argv[9]);
        }
        TztFtp ftp;
        ftp.SetServer(argv[1]);
        ftp.SetPort(std::stoi(argv[2]));
        ftp.SetUserName(argv[3]);
        ftp.SetPassword(argv[4]);
        ftp.SetPassiveMode(true);  // the data connection goes out through the proxy as well
        ftp.SetTransferType(ttBinary);

        // Both connections, control and data, run through the SOCKS 5 proxy, which resolves
        // the server's name itself. A proxy that asks for a password gets
        // FirewallSettings().SetUserName and SetPassword.
        TztFirewallSettings& socks = ftp.FirewallSettings();
        socks.SetFirewallType(ftSocks5);
        socks.SetServer(argv[7]);
        socks.SetPort(std::stoi(argv[8]));
        socks.SetNeedResolveIP(true);

        ftp.SetUseTLS(ctExplicit);
        ftp.SetTLSFlags(TztTlsFlags{tfUseTLS12, tfUseTLS13});
        ftp.SetDataProtection(true);  // PROT P: the file itself travels encrypted

        TztFileStream file(argv[5], fmOpenRead);
        ftp.Open();  // connects through the proxy, AUTH TLS, verifies the server, logs in
        ftp.Upload(file, argv[6]);
        ftp.Close();
        std::cout << "uploaded " << file.Size() << " bytes to " << argv[6] << "\n";
        return 0;
    } catch (const EztException& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 2;
    }
}
