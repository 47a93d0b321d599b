#include <ratewell/client/ztTcpCommandClient.h>

#include <ratewell/rtl/ztConvert.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztScopeExit.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/tls/ztSspi.h>
#include <ratewell/util/ztStringsUtils.h>

#include <algorithm>

namespace {

// The most one read of a reply takes off the connection. A read otherwise takes all the
// socket has, and a server that floods could outrun it without end; in pieces of this size
// the bounds on the reply are checked often enough to hold.
constexpr std::int64_t ReplyReadSize = 65536;

// The bytes of a UTF-8 character that the end of AData cuts off, 0 when none: a read may end
// inside a character whose other bytes come with the next read.
std::size_t CutUtf8Tail(const TztByteArray& AData) {
    const std::size_t size = AData.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
        const std::uint8_t b = AData[size - back];
        if ((b & 0xC0) != 0x80) {
            const std::size_t needed = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            return back < needed ? back : 0;
        }
    }
    return 0;
}

}  // namespace

std::string FormatCommand(std::string_view AFormat, std::initializer_list<TztCommandArg> AArgs) {
    const auto fail = [AFormat]() -> void {
        throw EztConvertError("Format '" + std::string(AFormat) +
                              "' invalid or incompatible with argument");
    };
    std::string result;
    const TztCommandArg* next = AArgs.begin();
    for (std::size_t i = 0; i < AFormat.size(); ++i) {
        if (AFormat[i] != '%') {
            result += AFormat[i];
            continue;
        }
        const char kind = i + 1 < AFormat.size() ? AFormat[i + 1] : '\0';
        ++i;
        if (kind == '%') {
            result += '%';
        } else if ((kind == 's' || kind == 'd') && next != AArgs.end()) {
            if (kind == 'd' && !next->IsNumber()) {
                fail();
            }
            result += next->Text();
            ++next;
        } else {
            fail();
        }
    }
    return result;
}

TztTcpCommandClient::TztTcpCommandClient(TztComponent* AOwner)
    : TztTcpClientTls(AOwner), FReplyLines(std::make_unique<TztStringList>()) {}

TztTcpCommandClient::~TztTcpCommandClient() = default;

template <typename T>
void TztTcpCommandClient::Store(T& AField, const T& AValue) {
    if (AValue != AField) {
        AField = AValue;
        DoChanged();
    }
}

void TztTcpCommandClient::SetUserName(const std::string& AValue) {
    Store(FUserName, AValue);
}

void TztTcpCommandClient::SetPassword(const std::string& AValue) {
    Store(FPassword, AValue);
}

void TztTcpCommandClient::SetAuthorization(const std::string& AValue) {
    Store(FAuthorization, AValue);
}

void TztTcpCommandClient::SetCharSet(const std::string& AValue) {
    Store(FCharSet, AValue);
}

void TztTcpCommandClient::CheckCommandLine(const std::string& ACommand) {
    if (ACommand.find_first_of("\r\n") != std::string::npos) {
        RaiseTcpClientError("The command contains a line break", ztCommandHasLineBreak);
    }
}

void TztTcpCommandClient::PostCommand(const std::string& ACommand) {
    CheckConnected();
    CheckCommandLine(ACommand);
    const std::string line = ACommand + "\r\n";
    TztTcpClientConnection& connection = GetConnection();
    connection.InitProgress(0, 0);
    const std::string charSet = GetCommandCharSet(line);
    connection.WriteString(line, charSet);
    DoSendCommand(line);
}

void TztTcpCommandClient::ExecuteCommand(const std::string& ACommand, const TztIntArray& ACodes) {
    // A connection lost during the command is closed without the goodbye. The previous value
    // comes back afterwards, so that a command run from a handler inside another command's
    // wait does not clear the outer command's flag.
    const bool previous = SuppressLogout();
    SetSuppressLogout(true);
    const TztScopeExit restore([&] { SetSuppressLogout(previous); });
    InternalExecute(ACommand, ACodes);
}

void TztTcpCommandClient::ExecuteQuietly(const std::string& ACommand, const TztIntArray& ACodes) {
    CheckConnected();
    try {
        ExecuteCommand(ACommand, ACodes);
    } catch (const EztSocketError&) {
    } catch (const EztSSPIError&) {
    }
}

void TztTcpCommandClient::AwaitReply(const TztIntArray& ACodes) {
    FReplyLines->Clear();
    ReadReplyLines(0, ACodes);
    DoReceiveResponse(*FReplyLines);
}

int TztTcpCommandClient::ReadReplyLines(int AStartIndex, const TztIntArray& ACodes) {
    // TimeOut bounds each silence; the whole reply must also come within TimeOut of the wait's
    // start, which follows the command at once. Otherwise a server that sends a byte now and
    // then would hold the wait for ever.
    TztTcpClientConnection& connection = GetConnection();
    const TztDeadlineScope deadline(connection, connection.TimeOut());
    FReplyBytesRead = 0;
    const auto checkBounds = [this, AStartIndex] {
        if (FReplyBytesRead > MaxReplyTextSize ||
            FReplyLines->Count() - AStartIndex > MaxReplyLineCount) {
            // What follows could not be told apart from the next reply: the dialogue is lost.
            FPendingReplyBytes.clear();
            GetConnection().Close(false);
            RaiseTcpClientError("The server's reply is too long", ztReplyTooLong);
        }
    };
    while (true) {
        bool incomplete = ReadReplyChunk(false);
        checkBounds();
        while (incomplete) {
            incomplete = ReadReplyChunk(true);
            checkBounds();
        }
        FLastReplyCode = 0;
        const int found = FindReplyCode(AStartIndex, ACodes);
        if (found >= 0) {
            return found;
        }
        if (FLastReplyCode != 0) {
            // A refusal is part of the dialogue too: whoever watches it sees the reply before
            // the error.
            DoReceiveResponse(*FReplyLines);
            RaiseReplyError();
        }
    }
}

int TztTcpCommandClient::FindReplyCode(int AStartIndex, const TztIntArray& ACodes) {
    for (int i = std::max(AStartIndex, 0); i < FReplyLines->Count(); ++i) {
        const int code = ExtractReplyCode(FReplyLines->Strings(i));
        if (code != 0) {
            FLastReplyCode = code;
            if (IsOkCode(code, ACodes)) {
                return i;
            }
        }
    }
    return -1;
}

bool TztTcpCommandClient::ReadReplyChunk(bool AAppend) {
    // A server that closed in the middle of a reply: say so, rather than what a read on the
    // closed socket would say.
    if (!GetConnection().Active()) {
        RaiseSocketError(ztConnectionNotActive);
    }
    // An aborted connection answers every read at once with nothing: waiting there for the
    // rest of a reply would never end.
    if (GetConnection().Aborted()) {
        GetConnection().Close(false);
        RaiseSocketError(ztConnectionNotActive);
    }
    TztMemoryStream data;
    if (!FPendingReplyBytes.empty()) {
        data.WriteBuffer(FPendingReplyBytes.data(),
                         static_cast<std::int64_t>(FPendingReplyBytes.size()));
        FPendingReplyBytes.clear();
    }
    const std::int64_t before = data.Size();
    TztTcpClientConnection& connection = GetConnection();
    const std::int64_t previousLimit = connection.TransferLimit();
    const std::int64_t allowed =
        std::min(ReplyReadSize, std::max<std::int64_t>(MaxReplyTextSize - FReplyBytesRead, 0) + 1);
    connection.SetTransferLimit(connection.NetworkStream().Transferred() + allowed);
    {
        const TztScopeExit restoreLimit([&] { connection.SetTransferLimit(previousLimit); });
        connection.ReadData(&data);
    }
    FReplyBytesRead += data.Size() - before;
    data.SetPosition(0);
    const std::string charSet = GetReplyCharSet(data);
    // Decoding each read on its own would break a character that the read cut in two; its
    // first bytes wait for the rest.
    if (SameText(charSet, "utf-8")) {
        const std::size_t cut = CutUtf8Tail(data.Bytes());
        if (cut > 0) {
            const auto tail = data.Bytes().end() - static_cast<std::ptrdiff_t>(cut);
            FPendingReplyBytes.assign(tail, data.Bytes().end());
            data.SetSize(data.Size() - static_cast<std::int64_t>(cut));
        }
    }
    if (data.Size() == 0) {
        // Nothing to add yet: the line being continued, if any, still is.
        return AAppend;
    }
    data.SetPosition(0);
    return TztStringsUtils(*FReplyLines, charSet).AppendTextStream(data, AAppend) > 0;
}

bool TztTcpCommandClient::IsOkCode(int ACode, const TztIntArray& ACodes) {
    for (const std::int32_t code : ACodes) {
        if (code == 0) {
            return false;
        }
        if (code == ACode) {
            return true;
        }
    }
    return false;
}

void TztTcpCommandClient::InternalOpen() {
    FPendingReplyBytes.clear();
    TztTcpClientTls::InternalOpen();
    Login();
}

void TztTcpCommandClient::InternalClose(bool ANotifyPeer) {
    const TztScopeExit closeConnection([&] { TztTcpClientTls::InternalClose(ANotifyPeer); });
    if (Active() && !SuppressLogout()) {
        Logout();
    }
}

int TztTcpCommandClient::ExtractReplyCode(const std::string& AReply) {
    int code = 0;
    DoGetResponseCode(AReply, code);
    return code;
}

void TztTcpCommandClient::InternalExecute(const std::string& ACommand, const TztIntArray& ACodes) {
    PostCommand(ACommand);
    AwaitReply(ACodes);
}

std::string TztTcpCommandClient::GetCommandCharSet(const std::string& /*ACommand*/) {
    return FCharSet;
}

std::string TztTcpCommandClient::GetReplyCharSet(TztStream& /*AData*/) {
    return FCharSet;
}

void TztTcpCommandClient::RaiseReplyError() const {
    // A server may echo what it was sent; the password must not reach an error message.
    RaiseTcpClientError(MaskSecret(Trim(FReplyLines->Text()), FPassword), FLastReplyCode);
}

void TztTcpCommandClient::DoSendCommand(const std::string& AText) {
    if (FOnSendCommand) {
        FOnSendCommand(this, AText);
    }
}

void TztTcpCommandClient::DoReceiveResponse(TztStringList& AList) {
    if (FOnReceiveResponse) {
        FOnReceiveResponse(this, AList);
    }
}

void TztTcpCommandClient::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
    if (FOnProgress) {
        FOnProgress(this, ABytesProceed, ATotalBytes);
    }
}

void TztTcpCommandClient::DoGetResponseCode(const std::string& AResponse, int& AResponseCode) {
    if (FOnGetResponseCode) {
        FOnGetResponseCode(this, AResponse, AResponseCode);
    }
}
