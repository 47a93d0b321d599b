// ftpSessionFuzz: a hostile FTP server's control connection through TztFtp's reading path over
// a real loopback connection: the greeting, the login dialogue, FEAT and the UTF-8 choice, and
// the replies to PWD, SIZE, CWD and NOOP. The first byte picks the file-name encoding and the
// reply character set; the rest is everything the server sends, at once, before it closes.
// Whatever it sends, a failure is one of the pack's errors, and the password never shows in
// its message as a word of its own, in any letter case (glued to other letters it is another
// word, and left alone: masking goes by words).
#include <ratewell/ftp/ztFtp.h>

#include <ratewell/rtl/ztException.h>
#include <ratewell/rtl/ztText.h>
#include "tests/fuzz/ztFuzzPeer.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

constexpr const char* Secret = "Fuzz-secret";

void CheckFailure(const EztException& AError) {
    Check(MaskSecret(AError.Message(), Secret) == AError.Message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (AData == nullptr || ASize < 1) {
        return 0;
    }
    const std::uint8_t options = AData[0];
    const std::string text(reinterpret_cast<const char*>(AData + 1), ASize - 1);

    // The whole text on the first connection, then its half close; later connections are
    // closed at once.
    const TztFuzzPeer peer([&](TztFuzzPeer&, int AConnection, std::size_t AIndex) {
        if (AIndex == 0) {
            TztFuzzPeer::SendAll(AConnection, text);
        }
    });
    {
        TztFtp ftp;
        ftp.SetServer("127.0.0.1");
        ftp.SetPort(peer.Port());
        ftp.SetTimeOut(5000);
        ftp.SetUserName("fuzz");
        ftp.SetPassword(Secret);
        ftp.SetFileNameEncoding(static_cast<TztFtpFileNameEncoding>(options % 3));
        ftp.SetCharSet((options & 4) != 0 ? "utf-8" : "");
        try {
            ftp.Open();
            Check(ftp.Utf8Supported() == (ftp.FeatureList().IndexOf("UTF8") >= 0));
            const std::string directory = ftp.QueryCurrentDirectory();
            Check(directory.find('"') == std::string::npos);
            ftp.QueryFileSize("file.bin");
            ftp.ChangeDirectory("sub");
            ftp.SendNoop();
        } catch (const EztException& e) {
            CheckFailure(e);
        }
        Check(ftp.ReplyPosition() >= 0 && ftp.ReplyPosition() <= ftp.ReplyLines().Count());
    }
    return 0;
}
