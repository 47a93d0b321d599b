// ztTcpCommandClient: the base of line-oriented protocol clients, on top of the TLS client. It
// sends one command line at a time in the right character set, gathers the numbered reply
// lines across network reads, ends a reply at the first line whose code the caller accepts and
// raises the reply error for any other code. Protocols fill in the login and logout dialogues,
// the reply-code rule and the character sets.
#pragma once

#include <ratewell/client/ztTcpClientTls.h>
#include <ratewell/rtl/ztStringList.h>
#include <ratewell/util/ztUtils.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

class TztStream;

/// Sender and the command line sent, CR LF included.
using TztTcpTextEvent = std::function<void(TztObject* ASender, const std::string& AText)>;
/// Sender and the reply lines themselves (not a copy).
using TztTcpListEvent = std::function<void(TztObject* ASender, TztStringList& AList)>;
/// Sender, one reply line, and its code: 0 on entry, set by the handler to supply one.
using TztTcpResponseCodeEvent =
    std::function<void(TztObject* ASender, const std::string& AResponse, int& AResponseCode)>;

/// The reply text one wait may gather before it gives up: a reply line or a multi-line reply
/// that never ends must not exhaust memory.
inline constexpr std::int64_t MaxReplyTextSize = 1 << 20;
/// The reply lines one wait may gather, for the same reason (empty lines cost memory too).
inline constexpr int MaxReplyLineCount = 65536;
/// Code of the error "The server's reply is too long".
inline constexpr int ztReplyTooLong = -103;
/// Code of the error "The command contains a line break", raised before anything is sent.
inline constexpr int ztCommandHasLineBreak = -104;

/// One argument of a formatted command: text for "%s", a number for "%d" or "%s".
class TztCommandArg {
public:
    /// Text, for "%s".
    TztCommandArg(std::string_view AText) : FText(AText) {}
    /// Text, for "%s".
    TztCommandArg(const char* AText) : FText(AText) {}
    /// Text, for "%s".
    TztCommandArg(const std::string& AText) : FText(AText) {}
    /// A number in decimal, for "%d" or "%s".
    template <std::integral T>
    TztCommandArg(T AValue) : FText(std::to_string(AValue)), FIsNumber(true) {}

    /// The argument as it goes into the command.
    const std::string& Text() const { return FText; }
    /// Made from a number, so it may fill "%d".
    bool IsNumber() const { return FIsNumber; }

private:
    std::string FText;
    bool FIsNumber = false;
};

/// AFormat with each "%s" and "%d" replaced by the next argument and "%%" by "%". Throws
/// EztConvertError for another placeholder, a missing argument or text given for "%d".
std::string FormatCommand(std::string_view AFormat, std::initializer_list<TztCommandArg> AArgs);

/// A client of a line-based command/response protocol: sends commands, gathers the reply
/// lines and checks their codes; the protocol's login runs once connected.
class TztTcpCommandClient : public TztTcpClientTls {
public:
    /// Starts the socket library; throws EztSocketError when it refuses.
    explicit TztTcpCommandClient(TztComponent* AOwner = nullptr);
    ~TztTcpCommandClient() override;

    /// User name the protocol's login sends.
    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& AValue);
    /// Password the protocol's login sends; masked in reply errors.
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& AValue);
    /// Stored only; protocols that use one read it.
    const std::string& Authorization() const { return FAuthorization; }
    virtual void SetAuthorization(const std::string& AValue);
    /// Character set of commands and replies; empty: the system's code page.
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(const std::string& AValue);

    /// The reply lines received since the last wait began, decoded, without line breaks.
    TztStringList& ReplyLines() const { return *FReplyLines; }
    /// The code of the last examined reply line that carried one; 0 while none did.
    int LastReplyCode() const { return FLastReplyCode; }

    /// Sends ACommand and CR LF without waiting for a reply. Throws EztSocketError -6 when
    /// not connected, the error of CheckCommandLine, and the network's errors.
    void PostCommand(const std::string& ACommand);
    /// Throws EztTcpClientError "The command contains a line break" (-104) for a command with
    /// CR or LF: a name with a line break would smuggle in a second command.
    static void CheckCommandLine(const std::string& ACommand);
    /// Sends ACommand and waits (pumping messages) for a reply with a code in ACodes; a list
    /// ends at its last element or its first 0. Throws EztTcpClientError with the reply text
    /// and code for another code, and the network's errors.
    void ExecuteCommand(const std::string& ACommand, const TztIntArray& ACodes);
    /// ExecuteCommand of AFormat with "%s"/"%d" filled from AArgs.
    template <typename... TArgs>
    void ExecuteFormatted(std::string_view AFormat, const TztIntArray& ACodes,
                          const TArgs&... AArgs) {
        ExecuteCommand(FormatCommand(AFormat, {TztCommandArg(AArgs)...}), ACodes);
    }
    /// ExecuteCommand that ignores rejected replies, network errors and security errors; only
    /// the not-connected error (-6) and other families propagate.
    void ExecuteQuietly(const std::string& ACommand, const TztIntArray& ACodes);
    template <typename... TArgs>
    /// ExecuteQuietly of AFormat with "%s"/"%d" filled from AArgs.
    void ExecuteFormattedQuietly(std::string_view AFormat, const TztIntArray& ACodes,
                                 const TArgs&... AArgs) {
        ExecuteQuietly(FormatCommand(AFormat, {TztCommandArg(AArgs)...}), ACodes);
    }
    /// Clears ReplyLines, waits for the next reply with a code in ACodes, then raises
    /// OnReceiveResponse. A reply with another code raises OnReceiveResponse too, then the
    /// reply error.
    virtual void AwaitReply(const TztIntArray& ACodes);

    /// Reads until a line from AStartIndex on carries an accepted code; its index. Throws the
    /// reply error (after OnReceiveResponse) when a coded line came but none was accepted,
    /// EztTcpClientError ztReplyTooLong past MaxReplyTextSize bytes or MaxReplyLineCount
    /// lines, EztSocketError -1 when the reply has not come whole within TimeOut of the call
    /// (however it trickles in) and -6 on a connection that was aborted.
    int ReadReplyLines(int AStartIndex, const TztIntArray& ACodes);
    /// The first line from AStartIndex with an accepted code, or -1; LastReplyCode becomes the
    /// code of the last coded line examined.
    int FindReplyCode(int AStartIndex, const TztIntArray& ACodes);
    /// One network read added to ReplyLines (AAppend: its first piece continues the last
    /// line); true when the last line is still incomplete.
    bool ReadReplyChunk(bool AAppend);
    /// Whether ACode is in ACodes before its end or its first 0.
    static bool IsOkCode(int ACode, const TztIntArray& ACodes);

    /// Raised after each command line went out.
    const TztTcpTextEvent& OnSendCommand() const { return FOnSendCommand; }
    void SetOnSendCommand(TztTcpTextEvent AValue) { FOnSendCommand = std::move(AValue); }
    /// Raised when a whole reply has come, with ReplyLines; a refused reply too, before its
    /// error.
    const TztTcpListEvent& OnReceiveResponse() const { return FOnReceiveResponse; }
    void SetOnReceiveResponse(TztTcpListEvent AValue) { FOnReceiveResponse = std::move(AValue); }
    /// Raised as a transfer's data moves.
    const TztProgressEvent& OnProgress() const { return FOnProgress; }
    void SetOnProgress(TztProgressEvent AValue) { FOnProgress = std::move(AValue); }
    /// Raised for each reply line when the protocol reads no code itself; the handler supplies
    /// the line's code.
    const TztTcpResponseCodeEvent& OnGetResponseCode() const { return FOnGetResponseCode; }
    void SetOnGetResponseCode(TztTcpResponseCodeEvent AValue) {
        FOnGetResponseCode = std::move(AValue);
    }

protected:
    /// The inherited opening, then Login.
    void InternalOpen() override;
    /// Logout when Active and SuppressLogout is clear; then, also when Logout failed, the
    /// inherited closing.
    void InternalClose(bool ANotifyPeer) override;
    /// The protocol's login dialogue, run once connected; nothing here.
    virtual void Login() {}
    /// The protocol's goodbye, run before a polite close; nothing here.
    virtual void Logout() {}
    /// The code of a reply line, 0 for none: here whatever OnGetResponseCode supplies.
    virtual int ExtractReplyCode(const std::string& AReply);
    /// PostCommand, then AwaitReply.
    virtual void InternalExecute(const std::string& ACommand, const TztIntArray& ACodes);
    /// The character set ACommand is sent in: CharSet here.
    virtual std::string GetCommandCharSet(const std::string& ACommand);
    /// AData holds the received bytes, positioned at their start.
    virtual std::string GetReplyCharSet(TztStream& AData);

    /// Throws the reply error: EztTcpClientError with the trimmed text of ReplyLines (the
    /// password, when set, masked) and LastReplyCode.
    [[noreturn]] void RaiseReplyError() const;

    /// Raises OnSendCommand when it is assigned.
    virtual void DoSendCommand(const std::string& AText);
    /// Raises OnReceiveResponse when it is assigned.
    virtual void DoReceiveResponse(TztStringList& AList);
    /// Raises OnProgress when it is assigned.
    virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
    /// Raises OnGetResponseCode when it is assigned.
    virtual void DoGetResponseCode(const std::string& AResponse, int& AResponseCode);

private:
    template <typename T>
    void Store(T& AField, const T& AValue);

    std::string FUserName;
    std::string FPassword;
    std::string FAuthorization;
    std::string FCharSet;
    TztTcpTextEvent FOnSendCommand;
    TztTcpListEvent FOnReceiveResponse;
    TztProgressEvent FOnProgress;
    TztTcpResponseCodeEvent FOnGetResponseCode;
    std::unique_ptr<TztStringList> FReplyLines;
    int FLastReplyCode = 0;
    TztByteArray FPendingReplyBytes;   // a UTF-8 character cut off by the end of the last read
    std::int64_t FReplyBytesRead = 0;  // bytes read by the current ReadReplyLines
};
