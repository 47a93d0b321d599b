// ztException: the base of every exception the pack raises, a message and nothing else.
// Families that carry a code (socket, encoder, inflater errors) derive from it.
#pragma once

#include <exception>
#include <string>

class EztException : public std::exception {
public:
    explicit EztException(std::string AMessage) : FMessage(std::move(AMessage)) {}

    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

/// An exception of the base family with a 32-bit code; the pack's coded errors derive from it.
class EztCodedException : public EztException {
public:
    EztCodedException(std::string AMessage, int AErrorCode)
        : EztException(std::move(AMessage)), FErrorCode(AErrorCode) {}

    int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};
