/*
 * Turns the decoder's numeric error codes into fixed texts and throws them as exceptions, so a
 * call site passes only a code and the text is looked up here.
 */
#include <ratewell/zlib/ztZLibBase.h>

// Each result is a string literal, so the pointer stays valid for the whole run and the caller
// must not free it.
const char* ZLibErrorMessage(TztZLibErrorCode ACode) {
    switch (ACode) {
        case zeOldInputNotProcessed:
            return "Old input was not completely processed";
        case zeInvalidStreamOperation:
            return "Invalid Stream operation";
        case zeInvalidCrc:
            return "Uncompressing error - invalid crc";
        case zeInvalidDataSize:
            return "Uncompressing error - invalid data size";
        case zeBitBufferNotAligned:
            return "Bit buffer is not byte aligned";
        case zeArgumentOutOfRange:
            return "Argument out of range";
        case zeUnknownError:
            return "Unknown error";
        case zeStaticTreeLengthIllegal:
            return "Static tree length illegal";
        case zeWindowIsFull:
            return "Window is full";
        case zeInvalidOperation:
            return "Invalid operation";
        case zeHeaderChecksumIllegal:
            return "Header checksum illegal";
        case zeCompressionMethodUnknown:
            return "Compression Method unknown";
        case zeIllegalRepLengthCode:
            return "Illegal rep length code";
        case zeIllegalRepDistCode:
            return "Illegal rep dist code";
        case zeInflaterUnknownMode:
            return "Inflater unknown mode";
        case zeAdlerChecksumMismatch:
            return "Adler chksum doesn't match";
        case zeUnknownBlockType:
            return "Unknown block type ";
        case zeBrokenUncompressedBlock:
            return "Broken uncompressed block";
        case zeNeedDictionary:
            return "Need a dictionary";
    }
    // The enum's underlying type is int, so a value such as -107 can be cast to it, matches no
    // case and ends up here.
    return "Unknown error";
}

// Must leave by throwing, as the header declares it noreturn: callers such as FeedInput put no
// return after it and would otherwise carry on with the rejected arguments.
void RaiseZLibError(TztZLibErrorCode ACode) {
    throw EztZLibError(ZLibErrorMessage(ACode), ACode);
}
