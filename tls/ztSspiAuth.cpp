/*
 * Produces the client's tokens for a logon exchange with the platform's security package.
 * GenerateToken is called once per round: a stream with no unread bytes opens a new exchange with
 * fresh credentials, and one with a server token continues the context kept in FContext.
 * TztAuthIdentity splits the user text and lends the credentials call a record that points into
 * its own copies. Handles stay in the object between rounds and are released by FreeHandles.
 */
#include <ratewell/tls/ztSspiAuth.h>

#include <ratewell/rtl/ztStream.h>

#include <cstring>
#include <vector>

namespace {

// Copies by length, so a zero byte inside the text does not cut it short; an empty text gives just
// the terminator.
std::unique_ptr<char[]> ZeroTerminatedCopy(const std::string& AText) {
    auto copy = std::make_unique<char[]>(AText.size() + 1);
    std::memcpy(copy.get(), AText.data(), AText.size());
    copy[AText.size()] = '\0';
    return copy;
}

bool IsSet(const sspi::SecHandle& AHandle) {
    return AHandle.dwLower != 0 || AHandle.dwUpper != 0;
}

// The output token is the provider's memory until FreeContextBuffer gives it back, which
// happens on every way out of the step.
class TOutputToken {
public:
    explicit TOutputToken(const sspi::SecurityFunctionTableA& ATable) : FTable(ATable) {
        FDescription.cBuffers = 1;
        // The description points into this same object, so a copy would refer to the buffer of the
        // original; copying is therefore deleted.
        FDescription.pBuffers = &FBuffer;
        FBuffer.BufferType = sspi::SECBUFFER_TOKEN;
    }
    ~TOutputToken() {
        if (FBuffer.pvBuffer != nullptr) {
            FTable.FreeContextBuffer(FBuffer.pvBuffer);
        }
    }
    TOutputToken(const TOutputToken&) = delete;
    TOutputToken& operator=(const TOutputToken&) = delete;

    sspi::SecBufferDesc* Description() { return &FDescription; }
    const sspi::SecBuffer& Buffer() const { return FBuffer; }

private:
    const sspi::SecurityFunctionTableA& FTable;
    sspi::SecBuffer FBuffer;
    sspi::SecBufferDesc FDescription;
};

}  // namespace

TztAuthIdentity::TztAuthIdentity(const std::string& AUserName, const std::string& APassword)
    : FLogonPassword(APassword) {
    // The backslash is looked for first, and a slash counts only without one: "CORP\ann/x" gives
    // domain "CORP" and user "ann/x", while "CORP/ann" gives "CORP" and "ann". Only the first
    // separator splits.
    std::size_t separator = AUserName.find('\\');
    if (separator == std::string::npos) {
        separator = AUserName.find('/');
    }
    if (separator == std::string::npos) {
        FLogonUser = AUserName;
    } else {
        FLogonDomain = AUserName.substr(0, separator);
        FLogonUser = AUserName.substr(separator + 1);
    }
    ClearIdentity();
}

TztAuthIdentity::~TztAuthIdentity() {
    ClearIdentity();
}

void TztAuthIdentity::ClearIdentity() {
    // The record is reset before the copies are freed, so that it never points at released memory.
    FIdentityRecord = sspi::SEC_WINNT_AUTH_IDENTITY_A{};
    FIdentityRecord.Flags = sspi::SEC_WINNT_AUTH_IDENTITY_ANSI;
    FUserCopy.reset();
    FDomainCopy.reset();
    FPasswordCopy.reset();
}

// The pointer and the texts behind it hold until the next GetIdentityRecord or ClearIdentity call
// or the end of this object.
const sspi::SEC_WINNT_AUTH_IDENTITY_A* TztAuthIdentity::GetIdentityRecord() {
    ClearIdentity();
    const auto fill = [](const std::string& AText, std::unique_ptr<char[]>& ACopy,
                         const char*& AField, std::uint32_t& ALength) {
        if (!AText.empty()) {
            ACopy = ZeroTerminatedCopy(AText);
            AField = ACopy.get();
            // The length leaves out the terminator: "ann" takes four bytes in the copy and gives
            // length 3.
            ALength = static_cast<std::uint32_t>(AText.size());
        }
    };
    fill(FLogonUser, FUserCopy, FIdentityRecord.User, FIdentityRecord.UserLength);
    fill(FLogonDomain, FDomainCopy, FIdentityRecord.Domain, FIdentityRecord.DomainLength);
    fill(FLogonPassword, FPasswordCopy, FIdentityRecord.Password, FIdentityRecord.PasswordLength);
    return &FIdentityRecord;
}

TztNtAuthSspi::TztNtAuthSspi() {
    FreeHandles();
}

// Runs before the base destructor frees the library whose functions release the handles.
TztNtAuthSspi::~TztNtAuthSspi() {
    FreeHandles();
}

void TztNtAuthSspi::FreeHandles() {
    // Handles are only ever set through the table, so it is loaded whenever one is set.
    if (IsSet(FContext)) {
        GetFunctionTable().DeleteSecurityContext(&FContext);
    }
    if (IsSet(FCredentials)) {
        GetFunctionTable().FreeCredentialsHandle(&FCredentials);
    }
    FContext = {};
    FCredentials = {};
}

void TztNtAuthSspi::AcquireLogonCredentials(const std::string& APackage, std::uint32_t ADirection,
                                            TztAuthIdentity* AIdentity) {
    sspi::TSecAuthData authData;
    if (AIdentity != nullptr) {
        authData = AIdentity->GetIdentityRecord();
    }
    sspi::TimeStamp expiry;
    const sspi::SECURITY_STATUS status = GetFunctionTable().AcquireCredentialsHandleA(
        nullptr, APackage.c_str(), ADirection, nullptr, authData, nullptr, nullptr, &FCredentials,
        &expiry);
    if (status != sspi::SEC_E_OK) {
        RaiseSspiError(status, status);
    }
}

bool TztNtAuthClientSspi::GenerateToken(const std::string& APackage, TztStream& ATokens,
                                        const std::string& ATargetName,
                                        TztAuthIdentity* AIdentity) {
    const sspi::SecurityFunctionTableA& table = GetFunctionTable();
    TOutputToken output(table);
    const std::int64_t count = ATokens.Size() - ATokens.Position();
    std::vector<std::uint8_t> input;
    sspi::SecBuffer inputBuffer;
    sspi::SecBufferDesc inputDescription;
    // The unread bytes alone decide whether this is a first step, not the handles. A caller that
    // writes the server's token into the stream has to move the position back to its start, or the
    // exchange begins again.
    const bool first = count <= 0;
    if (first) {
        FreeHandles();
        AcquireLogonCredentials(APackage, sspi::SECPKG_CRED_OUTBOUND, AIdentity);
    } else {
        input.resize(static_cast<std::size_t>(count));
        ATokens.ReadBuffer(input.data(), count);
        inputBuffer.BufferType = sspi::SECBUFFER_TOKEN;
        inputBuffer.cbBuffer = static_cast<std::uint32_t>(input.size());
        inputBuffer.pvBuffer = input.data();
        inputDescription.cBuffers = 1;
        inputDescription.pBuffers = &inputBuffer;
    }
    std::uint32_t attributes = 0;
    sspi::TimeStamp expiry;
    // The first step passes neither context nor input and receives the new context in FContext;
    // later steps pass FContext both in and out.
    sspi::SECURITY_STATUS status = table.InitializeSecurityContextA(
        &FCredentials, first ? nullptr : &FContext, ATargetName.c_str(), RequestFlags, 0, 0,
        first ? nullptr : &inputDescription, 0, &FContext, output.Description(), &attributes,
        &expiry);
    // Taken before status is overwritten below. SEC_I_COMPLETE_AND_CONTINUE also needs its token
    // completed, but another round follows, so it leaves this false.
    const bool complete = status == sspi::SEC_E_OK || status == sspi::SEC_I_COMPLETE_NEEDED;
    if (status == sspi::SEC_I_COMPLETE_NEEDED || status == sspi::SEC_I_COMPLETE_AND_CONTINUE) {
        const sspi::SECURITY_STATUS completed =
            table.CompleteAuthToken(&FContext, output.Description());
        if (completed != sspi::SEC_E_OK) {
            RaiseSspiError(completed, completed);
        }
        status = sspi::SEC_E_OK;
    }
    if (status != sspi::SEC_E_OK && status != sspi::SEC_I_CONTINUE_NEEDED) {
        RaiseSspiError(status, status);
    }
    if (output.Buffer().pvBuffer != nullptr) {
        // Emptied first, so that an 80-byte answer to a 200-byte server token does not keep 120
        // old bytes at its end.
        ATokens.SetSize(0);
        ATokens.Seek(0, soBeginning);
        ATokens.WriteBuffer(output.Buffer().pvBuffer, output.Buffer().cbBuffer);
        ATokens.Seek(0, soBeginning);
    }
    return complete;
}
