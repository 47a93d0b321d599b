// ztZLibBase: the exception of the DEFLATE, zlib and gzip decoder and its fixed codes.
#pragma once

#include <ratewell/rtl/ztException.h>

/// Codes of EztZLibError; each has one fixed message (ZLibErrorMessage).
enum TztZLibErrorCode : int {
    zeOldInputNotProcessed = -101,
    zeInvalidStreamOperation = -102,
    zeInvalidCrc = -103,
    zeInvalidDataSize = -104,
    zeBitBufferNotAligned = -105,
    zeArgumentOutOfRange = -106,
    zeUnknownError = -110,
    zeStaticTreeLengthIllegal = -111,
    zeWindowIsFull = -112,
    zeInvalidOperation = -113,
    zeHeaderChecksumIllegal = -114,
    zeCompressionMethodUnknown = -115,
    zeIllegalRepLengthCode = -116,
    zeIllegalRepDistCode = -117,
    zeInflaterUnknownMode = -118,
    zeAdlerChecksumMismatch = -119,
    zeUnknownBlockType = -120,
    zeBrokenUncompressedBlock = -121,
    zeNeedDictionary = -122
};

/// A failure of the decoder: its message and one of the TztZLibErrorCode values.
class EztZLibError : public EztCodedException {
public:
    using EztCodedException::EztCodedException;
};

/// The fixed message of ACode ("Unknown error" for a code outside the table).
const char* ZLibErrorMessage(TztZLibErrorCode ACode);

/// Throws EztZLibError with ACode and its fixed message.
[[noreturn]] void RaiseZLibError(TztZLibErrorCode ACode);
