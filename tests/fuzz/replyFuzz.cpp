// replyFuzz: arbitrary reply lines through the reply search of the command client, and
// arbitrary format text through the command formatting. The first byte gives the count of
// accepted codes (low three bits), two bytes each, then where the search starts; the rest is
// the reply text when the high bit of the first byte is clear, else the format text.
#include <ratewell/client/ztTcpCommandClient.h>

#include <ratewell/rtl/ztConvert.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ACondition) {
    if (!ACondition) {
        std::abort();
    }
}

// The numbered rule of the usual protocols, supplied as the application would.
int NumberedCode(const std::string& AResponse) {
    if (AResponse.size() < 3 || (AResponse.size() > 3 && AResponse[3] != ' ')) {
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        if (std::isdigit(static_cast<unsigned char>(AResponse[i])) == 0) {
            return 0;
        }
    }
    return std::stoi(AResponse.substr(0, 3));
}

class TFuzzClient : public TztTcpCommandClient {
public:
    TFuzzClient() {
        SetOnGetResponseCode([](TztObject*, const std::string& AResponse, int& ACode) {
            ACode = NumberedCode(AResponse);
        });
    }
    using TztTcpCommandClient::ExtractReplyCode;
};

void CheckSearch(TFuzzClient& AClient, const TztIntArray& ACodes, int AStart) {
    const int found = AClient.FindReplyCode(AStart, ACodes);
    const TztStringList& lines = AClient.ReplyLines();
    Check(found == -1 || (found >= AStart && found < lines.Count()));
    // No accepted line before the one found; the last code seen is the last coded line's.
    const int end = found >= 0 ? found + 1 : lines.Count();
    int last = 0;
    for (int i = std::max(AStart, 0); i < end; ++i) {
        const int code = AClient.ExtractReplyCode(lines[i]);
        const bool accepted = code != 0 && TztTcpCommandClient::IsOkCode(code, ACodes);
        Check(accepted == (i == found));
        last = code != 0 ? code : last;
    }
    Check(AClient.LastReplyCode() == last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
    if (AData == nullptr || ASize == 0) {
        return 0;
    }
    const std::size_t count = AData[0] & 7U;
    const bool format = (AData[0] & 0x80U) != 0;
    std::size_t at = 1;
    TztIntArray codes;
    for (std::size_t i = 0; i < count && at + 1 < ASize; ++i, at += 2) {
        codes.push_back(AData[at] * 4 + AData[at + 1] % 4);
    }
    const int start = at < ASize ? AData[at++] % 8 - 1 : 0;
    const std::string text(reinterpret_cast<const char*>(AData) + std::min(at, ASize),
                           ASize - std::min(at, ASize));
    if (format) {
        try {
            const std::string command = FormatCommand(text, {"arg", 42, std::string("%s")});
            Check(command.size() <= text.size() + 3 * 3);
        } catch (const EztConvertError&) {
        }
        return 0;
    }
    TFuzzClient client;
    client.ReplyLines().SetText(text);
    CheckSearch(client, codes, start);
    return 0;
}
