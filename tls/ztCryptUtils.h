// ztCryptUtils: the exception of the certificate and hash services, the routine that names a
// failure of one of their functions, and the byte buffer their results are fetched into.
#pragma once

#include <ratewell/rtl/ztException.h>
#include <ratewell/util/ztUtils.h>

#include <string>

/// A failure of a certificate or hash service: the system code and its text.
class EztCryptError : public EztCodedException {
public:
    using EztCodedException::EztCodedException;
};

/// The sized byte buffer that certificate and hash results are fetched into.
class TztCryptData : public TztBinaryData {
public:
    using TztBinaryData::TztBinaryData;
};

/// The platform's text for ACode without its trailing line break and period, or "%s error -
/// %d" with AFunctionName and the code when the platform has none.
std::string GetCryptErrorText(int ACode, const std::string& AFunctionName);
/// Throws EztCryptError for the last error of the services, named after AFunctionName.
[[noreturn]] void RaiseCryptError(const std::string& AFunctionName);
