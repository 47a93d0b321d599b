/*
 * Turns a system error code into a message and throws it as EztCryptError, naming the failed
 * function when no message text is found.
 */
#include <ratewell/tls/ztCryptUtils.h>

#include <ratewell/platform/ztLibrary.h>
#include <ratewell/rtl/ztText.h>

std::string GetCryptErrorText(int ACode, const std::string& AFunctionName) {
    std::string text = ztplatform::FormatMessage(ACode);
    if (text.empty()) {
        text = SystemErrorText(ACode);
    }
    while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.')) {
        text.pop_back();
    }
    if (Trim(text).empty()) {
        return AFunctionName + " error - " + std::to_string(ACode);
    }
    return text;
}

void RaiseCryptError(const std::string& AFunctionName) {
    // Read before the text is built, as the calls made for it could replace the last error.
    const int code = ztplatform::GetLastError();
    throw EztCryptError(GetCryptErrorText(code, AFunctionName), code);
}
