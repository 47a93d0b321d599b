#include <ratewell/ftp/ztFtp.h>

#include <ratewell/net/ztIpAddress.h>
#include <ratewell/net/ztSocket.h>
#include <ratewell/proxy/ztSocks.h>
#include <ratewell/rtl/ztConvert.h>
#include <ratewell/rtl/ztMemoryStream.h>
#include <ratewell/rtl/ztScopeExit.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/tls/ztSspi.h>
#include <ratewell/tls/ztTlsStream.h>
#include <ratewell/util/ztStringsUtils.h>
#include <ratewell/util/ztTranslator.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>

namespace {

constexpr std::string_view ModeLetters = "BCSZ";
constexpr std::string_view StructureLetters = "FRP";
constexpr std::string_view TypeLetters = "AI";
// The most of a reply's text that the path, size and address are looked for in.
constexpr std::size_t MaxReplyFieldLength = 1000;
// A listing is gathered in memory: a server that lists without end must not exhaust it.
constexpr std::int64_t MaxListingSize = std::int64_t{64} << 20;
// The most a data connection is read after an upload, before it is closed (tickets and the
// server's closing token are a few hundred bytes).
constexpr std::int64_t MaxDrainedBytes = 65536;
// The longest silence waited for there: the data is all sent, and a server that keeps its end
// open until the client closes must not hold the transfer up.
constexpr std::int32_t MaxDrainSilence = 2000;
constexpr std::int32_t DrainBatchSize = 16384;
// The longest wait for a data connection's session ticket after an upload.
constexpr std::int32_t TicketWait = 250;

// A reply's text after its code, trimmed, at most MaxReplyFieldLength of it.
std::string ArgumentOf(const std::string& AReplyText) {
    return AReplyText.size() > 3 ? Trim(std::string_view(AReplyText).substr(3, MaxReplyFieldLength))
                                 : "";
}

// ALines from AFrom up to AEnd, each ended with CR LF: a reply's text.
std::string JoinedLines(const TztStringList& ALines, int AFrom, int AEnd) {
    std::string text;
    for (int i = AFrom; i < AEnd; ++i) {
        text += ALines.Strings(i);
        text += "\r\n";
    }
    return text;
}

std::string Letter(std::string_view ALetters, std::size_t AIndex) {
    return std::string(1, ALetters[AIndex]);
}

// A TLS stream that, on a data connection the server opened to us, still takes the client
// side: the FTP client is the TLS client on every data connection (RFC 4217), and vsftpd,
// proftpd and pure-ftpd all answer an accepted connection with the server side.
class TztActiveDataTlsStream : public TztTlsNetworkStream {
public:
    void BeginServerHandshake() override { BeginClientHandshake(); }
};

// Every reply code: the wait for the next reply, whichever it is.
const TztIntArray& AnyReplyCode() {
    static const TztIntArray codes = [] {
        TztIntArray all;
        for (std::int32_t code = 1; code <= 999; ++code) {
            all.push_back(code);
        }
        return all;
    }();
    return codes;
}

// ACodes up to its end or its first 0, after AFirst.
TztIntArray WithLeadingCode(std::int32_t AFirst, const TztIntArray& ACodes) {
    TztIntArray codes{AFirst};
    for (const std::int32_t code : ACodes) {
        if (code == 0) {
            break;
        }
        codes.push_back(code);
    }
    return codes;
}

// The commands that carry a file name or path: under RawFileNames they go out untranslated.
constexpr std::array<std::string_view, 16> NameCommands = {
    "APPE", "CWD",  "DELE", "LIST", "MDTM", "MFMT", "MKD",  "MLSD",
    "MLST", "NLST", "RETR", "RMD",  "RNFR", "RNTO", "SIZE", "STOR"};

// The commands that carry no name and get none back: the server reads them, and answers them,
// the same whether UTF-8 was switched on or not.
constexpr std::array<std::string_view, 18> NamelessCommands = {
    "ABOR", "AUTH", "CCC",  "EPRT", "EPSV", "FEAT", "MODE", "NOOP", "OPTS",
    "PASV", "PBSZ", "PORT", "PROT", "QUIT", "REST", "STRU", "SYST", "TYPE"};

// The commands of a file's transfer: one with an ASCII name means the same file either way.
constexpr std::array<std::string_view, 4> TransferCommands = {"APPE", "RETR", "SIZE", "STOR"};

template <std::size_t N>
bool HasVerb(std::string_view ACommand, const std::array<std::string_view, N>& AVerbs) {
    const std::string_view verb = ACommand.substr(0, ACommand.find_first_of(" \r\n"));
    return std::any_of(AVerbs.begin(), AVerbs.end(),
                       [verb](std::string_view AName) { return SameText(verb, AName); });
}

bool CarriesName(std::string_view ACommand) {
    return HasVerb(ACommand, NameCommands);
}

bool IsAscii(std::string_view AText) {
    return std::all_of(AText.begin(), AText.end(),
                       [](char ACharacter) { return (ACharacter & 0x80) == 0; });
}

// Whether OPTS UTF8 ON can change what ACommand does: every command but the nameless ones and
// the transfer of a file whose name is ASCII.
bool DependsOnUtf8(std::string_view ACommand) {
    if (HasVerb(ACommand, NamelessCommands)) {
        return false;
    }
    return !(IsAscii(ACommand) && HasVerb(ACommand, TransferCommands));
}

// The name of ALine's entry as the line's own bytes ARawLine give it; AInfo parsed the
// decoded line, and a line the character set left alone needs no second parse.
void TakeRawName(TztFtpFileInfo& AInfo, const std::string& ALine, const std::string& ARawLine,
                 bool AFacts) {
    if (ARawLine == ALine || AInfo.EntryName().empty()) {
        return;
    }
    TztFtpFileInfo raw;
    if (AFacts) {
        raw.ParseFactsLine(ARawLine);
    } else {
        raw.ParseListingLine(ARawLine);
    }
    if (!raw.EntryName().empty()) {
        AInfo.SetRawName(raw.EntryName());
    }
}

// Listing lines end at LF, with the CR before it dropped (CR LF from every server): a lone CR
// is part of its line, as it may be part of a name, and never makes a line of its own that a
// hostile server could forge. The next line of AText, taken off its front.
std::string_view TakeListingLine(std::string_view& AText) {
    const std::size_t end = std::min(AText.find('\n'), AText.size());
    std::string_view line = AText.substr(0, end);
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    AText.remove_prefix(std::min(end + 1, AText.size()));
    return line;
}

void ForEachListingLine(std::string_view AText,
                        const std::function<void(std::string_view ALine)>& AOnLine) {
    while (!AText.empty()) {
        AOnLine(TakeListingLine(AText));
    }
}

// 500, 501 and 502: the server does not know the command (or its argument form).
bool NotImplemented(int ACode) {
    return ACode == 500 || ACode == 501 || ACode == 502;
}

int ReplyCodeOf(const std::exception_ptr& AFailure) {
    try {
        std::rethrow_exception(AFailure);
    } catch (const EztTcpClientError& e) {
        return e.ErrorCode();
    }
}

// The path between the first double quote of a PWD reply and the next single one, with the
// doubled quotes inside it unescaped (RFC 959); none without that pair.
std::optional<std::string> QuotedPath(std::string_view AText) {
    const std::size_t open = AText.find('"');
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    std::string path;
    for (std::size_t i = open + 1; i < AText.size(); ++i) {
        if (AText[i] != '"') {
            path += AText[i];
        } else if (i + 1 < AText.size() && AText[i + 1] == '"') {
            path += '"';
            ++i;
        } else {
            return path;
        }
    }
    return std::nullopt;
}

// Servers that hand LIST's argument to ls split it at blanks and list the pieces; a path
// without a blank or tab reaches every server whole. An argument that begins with '-' gives
// ls its options ("-la sub"), as callers have always been able to, and goes as it is.
bool SplitByListingServers(const std::string& ACommand, std::string_view APath) {
    return (ACommand == "LIST" || ACommand == "NLST") && !APath.starts_with('-') &&
           APath.find_first_of(" \t") != std::string_view::npos;
}

// Writes into a stream up to an end position and drops what goes past it, so that data beyond
// a transfer's bound never reaches the destination.
class TBoundedSink final : public TztStream {
public:
    TBoundedSink(TztStream& ATarget, std::int64_t AEnd)
        : FTarget(ATarget), FPosition(ATarget.Position()), FEnd(AEnd) {}

    [[nodiscard]] std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
        const std::int64_t kept = std::clamp<std::int64_t>(FEnd - FPosition, 0, ACount);
        FTarget.WriteBuffer(ABuffer, kept);
        FPosition += kept;
        FOverran = FOverran || kept < ACount;
        return ACount;
    }
    std::int64_t Seek(std::int64_t AOffset, TztSeekOrigin AOrigin) override {
        FPosition = FTarget.Seek(AOffset, AOrigin);
        return FPosition;
    }
    /// Whether bytes came past the end.
    bool Overran() const { return FOverran; }

private:
    TztStream& FTarget;
    std::int64_t FPosition;
    std::int64_t FEnd;
    bool FOverran = false;
};

// The bytes after a resumption's offset whose count was wrong may be any part of the file: they
// are cut off where the stream can be resized, and the stream is left at its end.
void CutBack(TztStream& AStream, std::int64_t ALength) {
    AStream.SetSize(ALength);
    if (AStream.Size() == ALength) {
        AStream.SetPosition(ALength);
    }
}

}  // namespace

TztFtp::TztFtp(TztComponent* AOwner)
    : TztTcpCommandClient(AOwner),
      FProxySettings(std::make_unique<TztFtpProxySettings>()),
      FFeatureList(std::make_unique<TztStringList>()) {
    // The inherited constructor stored its transport settings in the connection it made for
    // itself, before this component's own control connection could answer; they move over.
    const TztTcpClientConnection& inherited = TztTcpCommandClient::GetConnection();
    TztTcpClientConnection& own = GetConnection();
    own.SetBatchSize(inherited.BatchSize());
    own.SetTimeOut(inherited.TimeOut());
    own.SetBitsPerSec(inherited.BitsPerSec());
    own.SetUseIpV6(inherited.UseIpV6());
    own.SetConnectTimeOut(inherited.ConnectTimeOut());
    own.SetDisableGuiProcessing(inherited.DisableGuiProcessing());
    own.SetLocalBinding(inherited.LocalBinding());
}

// The inherited destructor closes through its own view of the connection; this component's
// connection is closed (with QUIT) here, while it still is this component. An attached proxy
// is let go first, so that the inherited clean-up cannot close the proxy's own connection.
TztFtp::~TztFtp() {
    try {
        Close();
    } catch (...) {
    }
    DoDestroy();
    SetOnChanged({});
    SetProxy(nullptr);
}

template <typename T>
void TztFtp::Store(T& AField, const T& AValue) {
    if (AValue != AField) {
        AField = AValue;
        DoChanged();
    }
}

// Every command is a round trip; one the server would answer by keeping what it has is left
// out. A refusal is the error: the transfer would otherwise run with a type, mode or structure
// the caller did not ask for (a binary file in ASCII). A refused value is sent again next time.
template <typename T>
void TztFtp::SendParameter(std::string_view AFormat, std::string_view ALetters, T AWanted,
                           T& AServer) {
    if (AWanted == AServer) {
        return;
    }
    ExecuteCommand(FormatCommand(AFormat, {Letter(ALetters, AWanted)}), {200});
    AServer = AWanted;
}

void TztFtp::SetTransferMode(TztFtpTransferMode AValue) {
    Store(FTransferMode, AValue);
}

void TztFtp::SetTransferStructure(TztFtpTransferStructure AValue) {
    Store(FTransferStructure, AValue);
}

void TztFtp::SetPassiveMode(bool AValue) {
    Store(FPassiveMode, AValue);
}

void TztFtp::SetTransferType(TztFtpTransferType AValue) {
    Store(FTransferType, AValue);
}

void TztFtp::SetProxySettings(const TztFtpProxySettings& AValue) {
    FProxySettings->Assign(AValue);
}

void TztFtp::SetDataProtection(bool AValue) {
    Store(FDataProtection, AValue);
}

void TztFtp::SetDataPortBegin(std::int32_t AValue) {
    Store(FDataPortBegin, AValue);
}

void TztFtp::SetDataPortEnd(std::int32_t AValue) {
    Store(FDataPortEnd, AValue);
}

void TztFtp::SetDataHost(const std::string& AValue) {
    Store(FDataHost, AValue);
}

void TztFtp::SetFileNameEncoding(TztFtpFileNameEncoding AValue) {
    Store(FFileNameEncoding, AValue);
}

void TztFtp::SetRawFileNames(bool AValue) {
    Store(FRawFileNames, AValue);
}

void TztFtp::SetFollowPasvAddress(bool AValue) {
    Store(FFollowPasvAddress, AValue);
}

void TztFtp::SetCheckActivePeer(bool AValue) {
    Store(FCheckActivePeer, AValue);
}

void TztFtp::SetCheckTransferSize(bool AValue) {
    Store(FCheckTransferSize, AValue);
}

void TztFtp::SetAwaitQuitReply(bool AValue) {
    Store(FAwaitQuitReply, AValue);
}

void TztFtp::SetQuerySizeForProgress(bool AValue) {
    Store(FQuerySizeForProgress, AValue);
}

void TztFtp::SetFeaturesOnDemand(bool AValue) {
    Store(FFeaturesOnDemand, AValue);
}

void TztFtp::SetLowSpeedLimit(std::int32_t AValue) {
    Store(FLowSpeedLimit, AValue);
}

void TztFtp::SetLowSpeedTime(std::int32_t AValue) {
    Store(FLowSpeedTime, AValue);
}

void TztFtp::SetAbortTimeOut(std::int32_t AValue) {
    Store(FAbortTimeOut, AValue);
}

void TztFtp::SetExtendedDataCommands(bool AValue) {
    Store(FExtendedDataCommands, AValue);
}

TztTcpClientConnection& TztFtp::GetConnection() const {
    if (!FControlConnection) {
        FControlConnection = std::make_unique<TztTcpClientConnection>();
    }
    return *FControlConnection;
}

TztTcpProxy* TztFtp::Proxy() const {
    if (FInternalHttpProxy) {
        return FInternalHttpProxy.get();
    }
    return TztTcpCommandClient::Proxy();
}

void TztFtp::SetUseTLS(TztClientTlsMode AValue) {
    if (AValue != UseTLS() && !Loading() && AValue != ctNone) {
        SetPassiveMode(true);
        SetDataProtection(true);
    }
    TztTcpCommandClient::SetUseTLS(AValue);
}

void TztFtp::SetBitsPerSec(std::int64_t AValue) {
    TztTcpCommandClient::SetBitsPerSec(AValue);
    if (FDataConnection) {
        FDataConnection->SetBitsPerSec(AValue);
    }
}

void TztFtp::SetBackground(bool AValue) {
    if (AValue == Background()) {
        return;
    }
    FBackgroundRate = AValue ? std::make_shared<TztBackgroundRate>() : nullptr;
    if (FDataConnection) {
        FDataConnection->SetBackgroundRate(FBackgroundRate);
    }
    DoChanged();
}

std::int64_t TztFtp::CurrentBitsPerSec() const {
    if (FDataConnection && FDataConnection->CurrentBitsPerSec() > 0) {
        return FDataConnection->CurrentBitsPerSec();
    }
    if (!FBackgroundRate) {
        return std::max<std::int64_t>(BitsPerSec(), 0);
    }
    const std::int64_t rate = FBackgroundRate->Rate();
    return BitsPerSec() > 0 ? std::min(BitsPerSec(), rate) : rate;
}

void TztFtp::SetBandwidthGroup(std::shared_ptr<TztBandwidthGroup> AGroup) {
    if (FDataConnection) {
        FDataConnection->SetBandwidthGroup(AGroup);
    }
    TztTcpCommandClient::SetBandwidthGroup(std::move(AGroup));
}

void TztFtp::StartTls() {
    ExecuteCommand("AUTH TLS", {234});
    TztTcpCommandClient::StartTls();
}

void TztFtp::ChangeDirectory(const std::string& APath) {
    ExecuteFormatted("CWD %s", {200, 250}, APath);
}

void TztFtp::ChangeToParent() {
    ExecuteCommand("CDUP", {200, 250});
}

std::string TztFtp::QueryCurrentDirectory() {
    AskCurrentDirectory();
    const std::string text = ReplyText();
    const std::size_t open = text.find('"');
    if (open == std::string::npos) {
        return {};
    }
    const std::string rest = text.substr(open + 1, MaxReplyFieldLength);
    const std::size_t close = rest.find('"');
    if (close == std::string::npos) {
        return {};
    }
    return rest.substr(0, close);
}

void TztFtp::AskCurrentDirectory() {
    ExecuteCommand("PWD", {257, 200});
    if (LastReplyCode() == 200) {
        // The 257 may have come with the 200 in one read; it is looked for there first.
        AwaitReplyFromPosition({257});
    }
}

std::int64_t TztFtp::QueryFileSize(const std::string& AFileName) {
    SendParameter("TYPE %s", TypeLetters, FTransferType, FServerType);
    ExecuteFormatted("SIZE %s", {213}, AFileName);
    return TryStrToInt64(ReplyArgument()).value_or(-1);
}

void TztFtp::SendNoop() {
    ExecuteCommand("NOOP", {200});
}

const TztStringList& TztFtp::FeatureList() {
    AskOwedFeatures();
    return *FFeatureList;
}

bool TztFtp::Utf8Supported() {
    AskOwedFeatures();
    return FUtf8Supported;
}

bool TztFtp::FeatureListed(std::string_view AFeature) {
    AskOwedFeatures();
    for (int i = 0; i < FFeatureList->Count(); ++i) {
        const std::string& line = FFeatureList->Strings(i);
        if (line.size() >= AFeature.size() &&
            SameText(std::string_view(line).substr(0, AFeature.size()), AFeature) &&
            (line.size() == AFeature.size() || line[AFeature.size()] == ' ')) {
            return true;
        }
    }
    return false;
}

std::string TztFtp::ServerFileName(const std::string& AText) {
    if (!IsAscii(AText)) {
        AskOwedFeatures();
    }
    const TztByteArray bytes = TztTranslator::TextToBytes(AText, TextCharSet(AText));
    return {bytes.begin(), bytes.end()};
}

void TztFtp::DeleteFile(const std::string& AFileName) {
    ExecuteFormatted("DELE %s", {250}, AFileName);
}

void TztFtp::MakeDirectory(const std::string& APath) {
    ExecuteFormatted("MKD %s", {257, 250}, APath);
}

void TztFtp::RemoveDirectory(const std::string& APath) {
    ExecuteFormatted("RMD %s", {250}, APath);
}

void TztFtp::Rename(const std::string& AOldName, const std::string& ANewName) {
    // A second name that cannot be sent must not leave the server waiting with a RNFR.
    CheckCommandLine(ANewName);
    ExecuteFormatted("RNFR %s", {350}, AOldName);
    ExecuteFormatted("RNTO %s", {250}, ANewName);
}

TztDateTime TztFtp::QueryModificationTime(const std::string& AFileName) {
    ExecuteFormatted("MDTM %s", {213}, AFileName);
    const std::optional<TztDateTime> time = ParseFtpTime(ReplyArgument());
    if (!time) {
        throw EztFtpError("The reply holds no valid time", ztFtpInvalidTime);
    }
    return *time;
}

void TztFtp::AskModificationTime(const std::string& AFileName) {
    ReadAskedReply();
    FAskedTime.reset();
    const std::string command = FormatCommand("MDTM %s", {AFileName});
    SwitchOnUtf8Before(command);
    PostAnew(command);  // the query's reply is read from the top
    FTimeAsked = true;
}

std::optional<TztFtpTimeReply> TztFtp::AskedModificationTime() {
    ReadAskedReply();
    return std::exchange(FAskedTime, std::nullopt);
}

// The reply to a query asked ahead comes before that of any command sent after it, and after
// a 225 left over from an earlier transfer's ABOR. ReplyLines may already hold the next
// reply: the query's is the lines up to the position.
void TztFtp::ReadAskedReply() {
    if (!FTimeAsked) {
        return;
    }
    FTimeAsked = false;
    AwaitReplyFromPosition(AnyReplyCode());
    if (LastReplyCode() == 225) {
        AwaitReplyFromPosition(AnyReplyCode());
    }
    const std::string text = JoinedLines(ReplyLines(), FReplyStart, FReplyPosition);
    TztFtpTimeReply reply{LastReplyCode(), ArgumentOf(text), std::nullopt};
    if (reply.Code == 213) {
        reply.Time = ParseFtpTime(reply.Text);
    }
    FAskedTime = std::move(reply);
}

void TztFtp::SetModificationTime(const std::string& AFileName, TztDateTime AUtcTime) {
    CheckConnected();
    if (!FeatureListed("MFMT")) {
        throw EztFtpError("The server does not offer MFMT", ztFtpMfmtNotOffered);
    }
    ExecuteFormatted("MFMT %s %s", {213}, FormatFtpTime(AUtcTime), AFileName);
}

void TztFtp::ListDirectory(TztStringList& AList, const std::string& APath, bool ADetails) {
    ReceiveListing(ADetails ? "LIST" : "NLST", APath, AList, false);
}

// What came of a listing that failed (past its bound, an abort whose replies did not come) is
// reported too, where asked for, but for a last line the failure may have cut short.
void TztFtp::ReceiveListing(const std::string& ACommand, const std::string& APath,
                            TztStringList& AList, bool AKeepPartial, TztStringList* ARawLines) {
    std::string text;
    std::string raw;
    const auto setLines = [&] {
        SetListingLines(text, AList);
        if (ARawLines != nullptr) {
            SetListingLines(raw.empty() ? text : raw, *ARawLines);
        }
    };
    try {
        ReceiveListingText(ACommand, APath, text, ARawLines != nullptr ? &raw : nullptr);
    } catch (...) {
        if (AKeepPartial) {
            setLines();
        }
        throw;
    }
    setLines();
}

void TztFtp::SetListingLines(std::string_view AText, TztStringList& AList) {
    AList.BeginUpdate();
    const TztScopeExit endUpdate([&] { AList.EndUpdate(); });
    AList.Clear();
    ForEachListingLine(AText, [&AList](std::string_view ALine) { AList.Add(std::string(ALine)); });
}

void TztFtp::ReceiveListingText(const std::string& ACommand, const std::string& APath,
                                std::string& AText, std::string* ARawText) {
    TztMemoryStream data;
    FRestartPosition = 0;
    const std::string path = Trim(APath);
    try {
        if (SplitByListingServers(ACommand, path)) {
            ListInsideFolder(ACommand, path, data);
        } else {
            TransferData(path.empty() ? ACommand : ACommand + " " + path, data, 0, dsReceive,
                         MaxListingSize);
        }
    } catch (...) {
        AText = ListingText(data, true, ARawText);
        throw;
    }
    AText = ListingText(data, false, ARawText);
}

// ACompleteOnly drops a last line that no LF ended, as a listing cut short leaves it. The bytes
// as they came are kept only where decoding changed them: a folder of a million entries in
// UTF-8 or ASCII costs its text once.
std::string TztFtp::ListingText(TztMemoryStream& AData, bool ACompleteOnly, std::string* ARawText) {
    AData.SetPosition(0);
    const std::string charSet = GetReplyCharSet(AData);
    std::string text = TztTranslator::BytesToText(AData.Memory(), AData.Size(), charSet);
    if (ACompleteOnly) {
        text.resize(text.rfind('\n') + 1);
    }
    if (ARawText != nullptr) {
        std::string_view raw(reinterpret_cast<const char*>(AData.Memory()),
                             static_cast<std::size_t>(AData.Size()));
        if (ACompleteOnly) {
            raw = raw.substr(0, raw.rfind('\n') + 1);
        }
        if (raw == text) {
            ARawText->clear();
        } else {
            ARawText->assign(raw);
        }
    }
    return text;
}

// As the classic clients do: CWD into the folder, the listing without an argument, then CWD
// back to the folder PWD named. A folder that cannot be entered is the listing's error. Three
// round trips more than LIST with the path, so only for a path that needs them.
void TztFtp::ListInsideFolder(const std::string& ACommand, const std::string& AFolder,
                              TztMemoryStream& AData) {
    CheckCommandLine(AFolder);  // before PWD: nothing of a refused listing is sent
    AskCurrentDirectory();
    const std::optional<std::string> home = QuotedPath(ReplyText());
    if (!home || home->empty()) {
        throw EztFtpError("The server named no current folder to return to", ztFtpNoCurrentFolder);
    }
    ChangeDirectory(AFolder);
    try {
        TransferData(ACommand, AData, 0, dsReceive, MaxListingSize);
    } catch (...) {
        // The listing's failure is the error; the session's folder is put back where it can be.
        try {
            if (Active() && !GetConnection().Aborted()) {
                ChangeDirectory(ServerPath(*home));
            }
        } catch (const EztSocketError&) {
        } catch (const EztSSPIError&) {
        }
        throw;
    }
    ChangeDirectory(ServerPath(*home));
}

// The lines that came before a failure are reported before it propagates.
void TztFtp::ReportDirectory(const std::string& APath) {
    TztStringList list;
    TztStringList rawLines;
    try {
        ReceiveListing("LIST", APath, list, true, &rawLines);
    } catch (...) {
        ParseFileList(list, &rawLines);
        throw;
    }
    ParseFileList(list, &rawLines);
}

void TztFtp::ReportEntries(const std::string& APath, TztFtpListingCommand ACommand) {
    VisitEntries(APath, ACommand, [this](const TztFtpFileInfo& AEntry, const std::string& ALine) {
        DoDirectoryListing(AEntry, ALine);
    });
}

std::vector<TztFtpFileInfo> TztFtp::ListEntries(const std::string& APath,
                                                TztFtpListingCommand ACommand) {
    std::vector<TztFtpFileInfo> entries;
    VisitEntries(APath, ACommand, [&entries](const TztFtpFileInfo& AEntry, const std::string&) {
        entries.push_back(AEntry);
    });
    return entries;
}

// A server that lists MLST in FEAT but does not know MLSD answers 500 or 502 before any data
// connection is used; LIST then lists the folder as it would without MLST.
void TztFtp::ReceiveEntries(const std::string& APath, TztFtpListingCommand ACommand,
                            std::string& AText, bool& AFacts, std::string* ARawText) {
    AFacts = false;
    if (ACommand == lcList || (ACommand == lcAutomatic && !MlstSupported())) {
        ReceiveListingText("LIST", APath, AText, ARawText);
        return;
    }
    try {
        AFacts = true;
        ReceiveListingText("MLSD", APath, AText, ARawText);
        return;
    } catch (const EztTcpClientError& AError) {
        const int code = AError.ErrorCode();
        if (ACommand != lcAutomatic || (code != 500 && code != 502)) {
            throw;
        }
    }
    AFacts = false;
    ReceiveListingText("LIST", APath, AText, ARawText);
}

// The entries that came before a failure are reported before it propagates. They are parsed
// straight from the listing's text, which is all that is held of it (with its bytes as they
// came where decoding changed them): a folder of a million entries costs its text once, not
// again as a list of lines.
void TztFtp::VisitEntries(
    const std::string& APath, TztFtpListingCommand ACommand,
    const std::function<void(const TztFtpFileInfo& AEntry, const std::string& ALine)>& AOnEntry) {
    std::string text;
    std::string raw;
    bool facts = false;
    std::exception_ptr failure;
    try {
        ReceiveEntries(APath, ACommand, text, facts, &raw);
    } catch (...) {
        failure = std::current_exception();
    }
    std::string_view rawLeft = raw;
    TztFtpFileInfo info;
    ForEachListingLine(text, [&](std::string_view AView) {
        const std::string line(AView);
        if (facts) {
            info.ParseFactsLine(line);
        } else {
            info.ParseListingLine(line);
        }
        if (!rawLeft.empty()) {
            TakeRawName(info, line, std::string(TakeListingLine(rawLeft)), facts);
        }
        const bool noEntry = info.EntryName().empty() && !info.Unreadable();
        if (!noEntry && !info.IsSelfOrParent()) {
            AOnEntry(info, line);
        }
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void TztFtp::QueryEntry(const std::string& APath, TztFtpFileInfo& AEntry) {
    const std::string path = Trim(APath);
    ExecuteCommand(path.empty() ? "MLST" : FormatCommand("MLST %s", {path}), {250});
    // The facts line is the reply's one line that begins with a blank (RFC 3659).
    const TztStringList& lines = ReplyLines();
    for (int i = FReplyStart; i < lines.Count(); ++i) {
        const std::string& line = lines.Strings(i);
        if (!line.empty() && line.front() == ' ') {
            AEntry.ParseFactsLine(std::string_view(line).substr(1));
            return;
        }
    }
    AEntry.Reset();
    AEntry.SetUnreadable(true);
}

// A resumption past the remote end would append whatever the server sends after REST to a
// file that is already wrong, and end as a success. A server that answers REST 350 and sends
// from the start anyway looks like one that resumed, but for the count: a resumption takes no
// more than the size leaves after the offset, and one whose count is wrong is cut back.
void TztFtp::Download(const std::string& ARemoteFile, TztStream& ADestination,
                      std::optional<std::int64_t> AListedSize) {
    const std::int64_t start = ADestination.Position();
    const bool sizeForProgress = OnProgress() && FQuerySizeForProgress && !AListedSize;
    const std::int64_t size = start > 0         ? SizeForResume(ARemoteFile)
                              : sizeForProgress ? RemoteSize(ARemoteFile)
                                                : std::int64_t{-1};
    const std::int64_t total =
        start == 0 && AListedSize ? *AListedSize : std::max<std::int64_t>(size, 0);
    FRestartPosition = start;  // after a listing that SizeForResume may have made
    if (size >= 0 && start > size) {
        throw EztFtpError("Offset (" + std::to_string(start) + ") was beyond file size (" +
                              std::to_string(size) + ")",
                          ztFtpOffsetBeyondSize);
    }
    const bool bounded = start > 0 && size >= 0 && FTransferType == ttBinary && FCheckTransferSize;
    try {
        TransferData(FormatCommand("RETR %s", {ARemoteFile}), ADestination, total, dsReceive,
                     bounded ? size - start : -1, size);
    } catch (const EztFtpError& e) {
        if (start > 0 && e.ErrorCode() == ztFtpSizeMismatch) {
            CutBack(ADestination, start);
            FRestartPosition = ADestination.Position();
        }
        throw;
    }
}

void TztFtp::Upload(TztStream& ASource, const std::string& ARemoteFile) {
    FRestartPosition = 0;
    TransferData("STOR " + ARemoteFile, ASource, ASource.Size(), dsSend);
}

void TztFtp::ResumeUpload(TztStream& ASource, const std::string& ARemoteFile) {
    CheckConnected();
    CheckCommandLine(ARemoteFile);
    bool sent = false;
    try {
        sent = SendRestOfUpload(ASource, ARemoteFile, !FeatureListed("REST STREAM"));
    } catch (const EztFtpError&) {
        throw;
    } catch (const EztTcpClientError& e) {
        // A server may list REST STREAM and still take REST for downloads only (proftpd
        // answers the STOR 451 unless told otherwise). APPE continues from the remote size
        // as it is now; a refusal of APPE is the error the caller hears of. Only a server's
        // refusal is retried, never a failure of the client's own (a time-out, a long reply).
        const bool refused = e.ErrorCode() >= 400 && e.ErrorCode() < 600;
        if (!refused || FRestartPosition == 0 || !FeatureListed("REST STREAM")) {
            throw;
        }
        sent = SendRestOfUpload(ASource, ARemoteFile, true);
    }
    if (sent && TransferAborted()) {
        return;  // stopped by the user: a later resume continues from what arrived
    }
    if (QueryFileSize(ARemoteFile) != ASource.Size()) {
        throw EztFtpError("The remote file's size differs from the local one's",
                          ztFtpUploadSizeMismatch);
    }
}

// Runs inside the wait of the transfer it stops. The data connection is aborted also when
// ABOR cannot be sent: the transfer must stop either way.
void TztFtp::AbortTransfer() {
    if (!Active() || !FDataConnection) {
        return;
    }
    FAbortRequested = true;
    const TztScopeExit abortData([this] { FDataConnection->Abort(); });
    PostCommand("ABOR");
}

void TztFtp::OpenConnection(const std::string& AServer, int APort) {
    const TztFtpProxyType type = FProxySettings->ProxyType();
    const bool proxyServer = !FProxySettings->Server().empty();
    if (type == ptHttpConnect && proxyServer) {
        ConfigureHttpProxy();
    } else {
        // Another proxy type (or none) takes effect: the tunnel of an earlier connection is
        // not kept for it.
        FInternalHttpProxy.reset();
    }
    std::string host = AServer;
    int port = APort;
    if (type != ptNone && type != ptHttpConnect && proxyServer) {
        // An FTP proxy is connected to; the target is named in the login dialogue.
        host = FProxySettings->Server();
        port = FProxySettings->Port();
    }
    TztTcpProxy* proxy = Proxy();
    if (proxy == nullptr) {
        TztTcpCommandClient::OpenConnection(host, port);
        return;
    }
    // The tunnel runs over this component's own connection, never over the proxy's.
    TztTcpClientConnection& connection = GetConnection();
    connection.SetNetworkStream(nullptr);
    connection.SetNetworkStream(std::make_unique<TztNetworkStream>());
    proxy->OpenTunnelOn(connection, host, port);
    connection.SetNetworkStream(CreateNetworkStream());
    connection.OpenOverTunnel();
}

void TztFtp::DoDestroy() {
    FDataConnection.reset();
    FInternalHttpProxy.reset();
}

// A keep-alive tick fires inside any wait of the thread. A NOOP sent inside a command's reply
// wait or a transfer would take that command's replies away from it, so it waits for the next
// quiet moment.
void TztFtp::DoKeepAlive() {
    if (SuppressLogout() || InTransfer()) {
        return;
    }
    SendNoop();
}

void TztFtp::Login() {
    ForgetFeatures();
    ForgetServerParameters();
    FTimeAsked = false;  // a query of an earlier connection is never answered on this one
    FAskedTime.reset();
    FEpsvRefused = false;
    FEprtRefused = false;
    FReplyPosition = 0;
    FReplyStart = 0;
    ReplyLines().Clear();
    AwaitReplyFromPosition({220});
    StartTlsIfRequired();
    RunLoginDialogue();
    if (FFeaturesOnDemand) {
        FFeaturesOwed = true;
    } else {
        QueryFeatures();
    }
}

void TztFtp::Logout() {
    ForgetFeatures();
    if (FAwaitQuitReply) {
        ExecuteQuietly("QUIT", {220, 221});
        return;
    }
    try {
        PostCommand("QUIT");
    } catch (const EztSocketError&) {  // a connection that broke is closed all the same
    } catch (const EztSSPIError&) {
    }
}

int TztFtp::ExtractReplyCode(const std::string& AReply) {
    const int supplied = TztTcpCommandClient::ExtractReplyCode(AReply);
    if (supplied != 0) {
        return supplied;
    }
    if (AReply.size() > 3 && AReply[3] == '-') {
        return 0;  // opens or continues a multi-line reply
    }
    if (AReply.size() < 3) {
        return 0;
    }
    // Three decimal digits and nothing else: a blank or tab among them (a continuation line
    // indented by the server) or a sign makes the line text.
    int code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = AReply[i];
        if (c < '0' || c > '9') {
            return 0;
        }
        code = code * 10 + (c - '0');
    }
    return code;
}

void TztFtp::InternalExecute(const std::string& ACommand, const TztIntArray& ACodes) {
    SwitchOnUtf8Before(ACommand);
    ForgetStateResetBy(ACommand);
    PostAnew(ACommand);
    AwaitCommandReply(ACodes);
}

void TztFtp::PostAnew(const std::string& ACommand) {
    ReplyLines().Clear();
    FReplyPosition = 0;
    FReplyStart = 0;
    PostCommand(ACommand);
}

// A 225 left over from an earlier transfer's ABOR comes before the command's own reply, and
// the reply to a query asked ahead before both.
void TztFtp::AwaitCommandReply(const TztIntArray& ACodes) {
    ReadAskedReply();
    AwaitReplyFromPosition(WithLeadingCode(225, ACodes));
    if (LastReplyCode() == 225 && !IsOkCode(225, ACodes)) {
        AwaitReplyFromPosition(ACodes);
    }
}

std::string TztFtp::GetCommandCharSet(const std::string& ACommand) {
    if (FRawFileNames && CarriesName(ACommand)) {
        return {};  // the name is in the server's bytes already: no translation
    }
    return TextCharSet(ACommand);
}

std::string TztFtp::TextCharSet(const std::string& ACommand) {
    if (FUtf8Supported && FFileNameEncoding != feUseCharSet) {
        return "UTF-8";
    }
    return TztTcpCommandClient::GetCommandCharSet(ACommand);
}

std::string TztFtp::ServerPath(const std::string& AText) {
    return FRawFileNames ? ServerFileName(AText) : AText;
}

std::string TztFtp::GetReplyCharSet(TztStream& AData) {
    if (FUtf8Supported && (FFileNameEncoding == feUseUtf8 || (FFileNameEncoding == feAutoDetect &&
                                                              TztTranslator::IsValidUtf8(AData)))) {
        return "UTF-8";
    }
    return TztTcpCommandClient::GetReplyCharSet(AData);
}

void TztFtp::InitPassiveDataConnection(TztTcpClientConnection& AConnection,
                                       const std::string& AHost, int APort,
                                       std::int64_t ATotalBytes) {
    std::unique_ptr<TztNetworkStream> stream;
    if (UseTLS() != ctNone && FDataProtection) {
        stream = CreateTlsStream();
    } else {
        stream = std::make_unique<TztNetworkStream>();
    }
    if (!FirewallSettings().Server().empty()) {
        stream = CreateSocksStream(std::move(stream), AHost, APort);
    }
    PrepareDataConnection(AConnection, std::move(stream), ATotalBytes);
}

void TztFtp::InitActiveDataConnection(TztTcpServerConnection& AConnection,
                                      std::int64_t ATotalBytes) {
    std::unique_ptr<TztNetworkStream> stream;
    if (UseTLS() != ctNone && FDataProtection) {
        auto protectedStream = std::make_unique<TztActiveDataTlsStream>();
        ConfigureTlsStream(*protectedStream);
        stream = std::move(protectedStream);
    } else {
        stream = std::make_unique<TztNetworkStream>();
    }
    PrepareDataConnection(AConnection, std::move(stream), ATotalBytes);
}

void TztFtp::SetUtf8Supported(bool AValue) {
    FUtf8Supported = AValue;
}

void TztFtp::ConfigureHttpProxy() {
    if (!FInternalHttpProxy) {
        FInternalHttpProxy = std::make_unique<TztHttpProxy>();
    }
    FInternalHttpProxy->SetServer(FProxySettings->Server());
    FInternalHttpProxy->SetPort(FProxySettings->Port());
    FInternalHttpProxy->SetUserName(FProxySettings->UserName());
    FInternalHttpProxy->SetPassword(FProxySettings->Password());
}

// Replies are consumed in the order they came: the first coded line after the position ends
// the wait, accepted or not, however the bytes were split across reads. (Searching for the
// first accepted line instead would skip an unexpected reply that shared a read with the
// expected one, and leave the dialogue out of step.)
void TztFtp::AwaitReplyFromPosition(const TztIntArray& ACodes) {
    TztStringList& lines = ReplyLines();
    FReplyStart = FReplyPosition;
    int found = lines.Count() > FReplyPosition ? FindReplyCode(FReplyPosition, AnyReplyCode()) : -1;
    const bool read = found < 0;
    if (read) {
        // An aborted connection answers every read at once with nothing: waiting there for a
        // reply would never end.
        TztTcpClientConnection& connection = GetConnection();
        if (connection.Active() && connection.Aborted()) {
            connection.Close(false);
            RaiseSocketError(ztConnectionNotActive);
        }
        found = ReadReplyLines(FReplyPosition, AnyReplyCode());
    }
    const bool accepted = IsOkCode(LastReplyCode(), ACodes);
    if (accepted) {
        FReplyPosition = found + 1;
    }
    // A refused reply reaches OnReceiveResponse as an accepted one does, before the error.
    if (read) {
        DoReceiveResponse(lines);
    }
    if (!accepted) {
        RaiseFtpReplyError();
    }
}

void TztFtp::SendTransferParameters() {
    SendParameter("MODE %s", ModeLetters, FTransferMode, FServerMode);
    SendParameter("STRU %s", StructureLetters, FTransferStructure, FServerStructure);
    if (!TypeAnsweredDuringConnect()) {
        SendParameter("TYPE %s", TypeLetters, FTransferType, FServerType);
    }
    if (UseTLS() != ctNone) {
        SendProtection();
    }
}

// A plain data connection straight to the server is connected while TYPE is answered; a
// proxy's tunnel or a TLS handshake would need the transfer command first.
bool TztFtp::TypeAnsweredDuringConnect() const {
    return FPassiveMode && FTransferType != FServerType && Proxy() == nullptr &&
           FirewallSettings().Server().empty() && !(UseTLS() != ctNone && FDataProtection);
}

// TYPE goes out after PASV, and the data connection connects while the server answers it: the
// two round trips overlap, where TYPE, PASV and the connect took three (curl's order). The
// reply, read inside the connect's wait or after it, reaches the reply event as its own; a
// refusal ends the transfer before its command, as when TYPE went first.
void TztFtp::ConnectWhileTypeAnswers(TztTcpClientConnection& AData,
                                     const TztFtpHostPort& AAddress) {
    bool answered = false;
    const auto awaitReply = [this, &answered] {
        answered = true;
        AwaitCommandReply({200});
        FServerType = FTransferType;
    };
    PostAnew(FormatCommand("TYPE %s", {Letter(TypeLetters, FTransferType)}));
    AData.Watch(&GetConnection(), [&](TztObject*) {
        if (answered) {
            // A reply to nothing, before the transfer command: the server's last word.
            AwaitReplyFromPosition(AnyReplyCode());
            RaiseFtpReplyError();
        }
        awaitReply();
    });
    try {
        AData.Open(AAddress.Host, AAddress.Port);
    } catch (const EztTcpClientError&) {
        throw;  // the server's reply, read inside the connect's wait
    } catch (const EztSocketError&) {
        if (!FAbortRequested) {
            // The connect's failure is the transfer's; the reply still brings the dialogue back
            // in step.
            if (!answered) {
                WithinAbortTimeOut([this] { AwaitReplyFromPosition(AnyReplyCode()); });
            }
            throw;
        }
    }
    AData.Watch(nullptr, {});
    if (answered) {
        return;
    }
    if (FAbortRequested) {
        // ABOR went out after TYPE: TYPE's reply comes first, then the one EndedByEarlyAbort
        // reads.
        WithinAbortTimeOut([this] { AwaitReplyFromPosition(AnyReplyCode()); });
        return;
    }
    awaitReply();
}

void TztFtp::SendProtection() {
    if (FServerProtection == FDataProtection) {
        return;
    }
    if (!FServerBufferSizeSet) {
        ExecuteQuietly("PBSZ 0", {200});
        FServerBufferSizeSet = LastReplyCode() == 200;
    }
    // A server that refuses the protection asked for would meet a TLS hello on a plain data
    // connection, or a plain one where it expects TLS: the refusal is the error.
    ExecuteCommand(FDataProtection ? "PROT P" : "PROT C", {200});
    FServerProtection = FDataProtection;
}

// A new session starts with the defaults every server has (RFC 959), and with no protection
// level agreed on its data connections.
void TztFtp::ForgetServerParameters() {
    FServerMode = tmStream;
    FServerStructure = tsFile;
    FServerType = ttAscii;
    ForgetServerProtection();
}

void TztFtp::ForgetServerProtection() {
    FServerBufferSizeSet = false;
    FServerProtection.reset();
}

// REIN resets every parameter (RFC 959); AUTH, CCC and a new USER begin a new security state,
// whose PBSZ and PROT the server may have dropped (RFC 4217).
void TztFtp::ForgetStateResetBy(const std::string& ACommand) {
    const std::string_view verb = std::string_view(ACommand).substr(0, ACommand.find(' '));
    if (SameText(verb, "REIN")) {
        ForgetServerParameters();
    } else if (SameText(verb, "AUTH") || SameText(verb, "CCC") || SameText(verb, "USER")) {
        ForgetServerProtection();
    }
}

void TztFtp::ParseFileList(const TztStringList& AList, const TztStringList* ARawLines) {
    const bool paired = ARawLines != nullptr && ARawLines->Count() == AList.Count();
    TztFtpFileInfo info;
    for (int i = 0; i < AList.Count(); ++i) {
        const std::string& line = AList.Strings(i);
        info.ParseListingLine(line);
        if (paired) {
            TakeRawName(info, line, ARawLines->Strings(i), false);
        }
        DoDirectoryListing(info, line);
    }
}

void TztFtp::DoCustomFtpProxy() {
    if (!FOnCustomFtpProxy) {
        throw EztFtpError("The OnCustomFtpProxy event handler required", ztFtpCustomProxyRequired);
    }
    FOnCustomFtpProxy(this);
}

void TztFtp::DoDirectoryListing(const TztFtpFileInfo& AFileInfo, const std::string& ASource) {
    if (FOnDirectoryListing) {
        FOnDirectoryListing(this, AFileInfo, ASource);
    }
}

// A server or proxy may echo what it was sent: neither the user's password nor the proxy's
// (or the account sent with ACCT) may reach an error message. The longer one goes first, so
// that a password inside the other cannot leave the rest of the other one readable.
void TztFtp::RaiseFtpReplyError() const {
    const std::string& user = Password();
    const std::string& proxy = FProxySettings->Password();
    const bool userFirst = user.size() >= proxy.size();
    const std::string text = MaskSecret(
        MaskSecret(Trim(ReplyLines().Text()), userFirst ? user : proxy), userFirst ? proxy : user);
    RaiseTcpClientError(text, LastReplyCode());
}

std::exception_ptr TztFtp::ReplyFailure() const {
    try {
        RaiseFtpReplyError();
    } catch (...) {
        return std::current_exception();
    }
}

std::string TztFtp::ReplyArgument() const {
    return ArgumentOf(ReplyText());
}

std::int64_t TztFtp::RemoteSizeForResume(const std::string& ARemoteFile) {
    std::int64_t size = 0;
    try {
        size = QueryFileSize(ARemoteFile);
    } catch (const EztTcpClientError& e) {
        if (e.ErrorCode() != 550) {
            throw;
        }
        return 0;
    }
    if (size < 0) {
        throw EztFtpError("The reply holds no file size", ztFtpNoFileSize);
    }
    return size;
}

// A resumption needs the remote size: without it a server that ignores REST would send the
// whole file after what the stream holds, and nothing could tell. Where SIZE does not give it,
// MLST's size fact or the folder's listing may.
std::int64_t TztFtp::SizeForResume(const std::string& ARemoteFile) {
    std::exception_ptr refusal;
    try {
        const std::int64_t size = QueryFileSize(ARemoteFile);
        if (size >= 0) {
            return size;
        }
    } catch (const EztTcpClientError& e) {
        if (e.ErrorCode() <= 0) {
            throw;
        }
        refusal = std::current_exception();
    }
    if (const std::optional<std::int64_t> listed = ListedSize(ARemoteFile)) {
        return *listed;
    }
    if (refusal && !NotImplemented(ReplyCodeOf(refusal))) {
        std::rethrow_exception(refusal);  // the server's own word: the file is not there
    }
    throw EztFtpError("The server tells no size of the file, so it cannot be resumed",
                      ztFtpNoResumeSize);
}

// MLST's size fact where FEAT lists MLST, else the size of the file's line in the listing of
// its folder (the file's own path is not listed, as LIST of a path with a blank goes through
// CWD); none when neither shows the file with a size. A refusal of either is no size.
std::optional<std::int64_t> TztFtp::ListedSize(const std::string& ARemoteFile) {
    try {
        if (MlstSupported()) {
            TztFtpFileInfo entry;
            QueryEntry(ARemoteFile, entry);
            const std::optional<std::string> size = entry.FactValue("size");
            return size ? TryStrToInt64(*size) : std::nullopt;
        }
        const std::size_t slash = ARemoteFile.find_last_of('/');
        const std::string folder =
            slash == std::string::npos ? std::string() : ARemoteFile.substr(0, slash + 1);
        const std::string name = ARemoteFile.substr(folder.size());
        for (const TztFtpFileInfo& entry : ListEntries(folder, lcList)) {
            if (entry.EntryName() == name && entry.Kind() == fkFile && !entry.Unreadable()) {
                return entry.ByteCount();
            }
        }
    } catch (const EztTcpClientError& e) {
        if (e.ErrorCode() <= 0) {
            throw;
        }
    }
    return std::nullopt;
}

bool TztFtp::SendRestOfUpload(TztStream& ASource, const std::string& ARemoteFile, bool AAppend) {
    const std::int64_t size = ASource.Size();
    const std::int64_t offset = RemoteSizeForResume(ARemoteFile);
    if (offset > size) {
        throw EztFtpError("The remote file is larger than the local one", ztFtpRemoteFileLarger);
    }
    FRestartPosition = offset;
    if (offset == size) {
        return false;
    }
    // A file that is not there yet is simply stored.
    const bool append = AAppend && offset > 0;
    TransferData((append ? "APPE " : "STOR ") + ARemoteFile, ASource, size,
                 append ? dsAppend : dsSend);
    return true;
}

std::string TztFtp::ReplyText() const {
    const TztStringList& lines = ReplyLines();
    return JoinedLines(lines, FReplyStart, lines.Count());
}

void TztFtp::RunLoginDialogue() {
    const TztFtpProxySettings& proxy = *FProxySettings;
    switch (proxy.ProxyType()) {
        case ptNone:
        case ptHttpConnect:
            UserLogin();
            break;
        case ptUserSite:
            PreLogin(proxy.Password());
            ExecuteFormatted("USER %s@%s", {230, 232, 331}, UserName(), HostAndPort());
            if (LastReplyCode() == 331) {
                ExecuteFormatted("PASS %s", {230}, Password());
            }
            break;
        case ptSite:
            PreLogin(proxy.Password());
            ExecuteFormatted("SITE %s", {220}, HostAndPort());
            UserLogin();
            break;
        case ptOpen:
            PreLogin(Password());
            ExecuteFormatted("OPEN %s", {220}, HostAndPort());
            UserLogin();
            break;
        case ptUserPass:
            ExecuteFormatted("USER %s@%s@%s", {230, 232, 331}, UserName(), proxy.UserName(),
                             HostAndPort());
            if (LastReplyCode() == 331) {
                if (!proxy.Password().empty()) {
                    ExecuteFormatted("PASS %s@%s", {230}, Password(), proxy.Password());
                } else {
                    ExecuteFormatted("PASS %s", {230}, Password());
                }
            }
            break;
        case ptTransparent:
            PreLogin(proxy.Password());
            UserLogin();
            break;
        case ptCustomProxy:
            DoCustomFtpProxy();
            break;
        case ptAccount:
            ExecuteFormatted("USER %s", {230, 232, 331}, UserName());
            if (LastReplyCode() == 331) {
                ExecuteFormatted("PASS %s", {230, 332}, Password());
            }
            if (!proxy.Password().empty()) {
                ExecuteFormatted("ACCT %s", {230}, proxy.Password());
            }
            break;
    }
}

void TztFtp::PreLogin(const std::string& APassword) {
    if (FProxySettings->UserName().empty()) {
        return;
    }
    ExecuteFormatted("USER %s", {230, 331}, FProxySettings->UserName());
    if (LastReplyCode() == 331) {
        ExecuteFormatted("PASS %s", {230}, APassword);
    }
}

void TztFtp::UserLogin() {
    ExecuteFormatted("USER %s", {230, 232, 331}, UserName());
    if (LastReplyCode() == 331) {
        ExecuteFormatted("PASS %s", {230}, Password());
    }
}

void TztFtp::QueryFeatures() {
    FFeaturesOwed = false;
    FFeatureList->Clear();
    ExecuteQuietly("FEAT", {211});
    if (LastReplyCode() == 211) {
        const TztStringList& lines = ReplyLines();
        for (int i = FReplyStart + 1; i < lines.Count(); ++i) {
            const std::string& line = lines.Strings(i);
            if (UpperCase(line).find("END") != std::string::npos) {
                break;
            }
            FFeatureList->Add(Trim(line));
        }
    }
    SetUtf8Supported(IndexOfText(*FFeatureList, "UTF8", true) >= 0);
    FUtf8SwitchOwed = FUtf8Supported;
}

// The Microsoft FTP service and others take names as UTF-8 only after OPTS UTF8 ON; servers
// that always speak UTF-8 may refuse it (pure-ftpd answers 504), which changes nothing. It
// goes out before the first command it can change, not after FEAT: a single transfer of a
// file with an ASCII name never needs it, and would wait a round trip for its reply.
void TztFtp::SwitchOnUtf8Before(const std::string& ACommand) {
    if (!DependsOnUtf8(ACommand)) {
        return;
    }
    AskOwedFeatures();
    if (FUtf8SwitchOwed && FUtf8Supported && FFileNameEncoding != feUseCharSet) {
        FUtf8SwitchOwed = false;
        ExecuteQuietly("OPTS UTF8 ON", {200, 202});
    }
}

// Inside a transfer nothing may come between PASV, PORT or REST and the transfer's command:
// a transfer that needs the features asks before its set-up (SwitchOnUtf8Before), and a
// reader called from its events gets what is known. A closed connection has nothing to ask.
void TztFtp::AskOwedFeatures() {
    if (FFeaturesOwed && !InTransfer() && Active()) {
        QueryFeatures();
    }
}

void TztFtp::ForgetFeatures() {
    FFeaturesOwed = false;
    FFeatureList->Clear();
    SetUtf8Supported(false);
    FUtf8SwitchOwed = false;
}

bool TztFtp::MlstSupported() {
    return FeatureListed("MLST");
}

std::string TztFtp::HostAndPort() const {
    if (Port() == 21) {
        return Server();
    }
    return Server() + ":" + std::to_string(Port());
}

// An FTP proxy is the server the control connection talks to; an HTTP proxy only tunnels to
// Server.
std::string TztFtp::ControlServer() const {
    const TztFtpProxyType type = FProxySettings->ProxyType();
    if (type != ptNone && type != ptHttpConnect && !FProxySettings->Server().empty()) {
        return FProxySettings->Server();
    }
    return Server();
}

// Through a tunnel or a SOCKS firewall the connection's peer is the proxy itself; the host
// behind it is the one named to the proxy (the target server, or an FTP proxy).
std::string TztFtp::ControlPeerHost() const {
    if (Proxy() != nullptr || !FirewallSettings().Server().empty()) {
        return ControlServer();
    }
    return GetConnection().RemoteIP();
}

bool TztFtp::DataOverIpv6() const {
    const bool proxied = Proxy() != nullptr || !FirewallSettings().Server().empty();
    return ControlPeerHost().find(':') != std::string::npos || (proxied && UseIpV6());
}

// After an abort the data connection fails in whatever way the abort left it (a handshake cut
// short, a reset from a server that dropped it): those failures are the abort itself, and the
// transfer goes on to read its replies.
template <typename TAction>
void TztFtp::UnlessAborted(TztTcpConnection& AConnection, TAction AAction) {
    try {
        AAction();
    } catch (const EztSocketError&) {
        if (!AConnection.Aborted()) {
            throw;
        }
    } catch (const EztSSPIError&) {
        if (!AConnection.Aborted()) {
            throw;
        }
    }
    if (AConnection.Aborted() && AConnection.Active()) {
        try {
            AConnection.Close(false);
        } catch (const EztSocketError&) {
        }
    }
}

void TztFtp::CheckPassiveRequired() const {
    if (!FPassiveMode && Proxy() != nullptr) {
        throw EztFtpError("The passive FTP mode is required", ztFtpPassiveModeRequired);
    }
}

void TztFtp::TransferData(const std::string& ACommand, TztStream& AData, std::int64_t ATotalBytes,
                          TDataStep AStep, std::int64_t ALimit,
                          std::optional<std::int64_t> ARemoteSize) {
    CheckConnected();
    CheckCommandLine(ACommand);  // before PASV or PORT: nothing of a refused transfer is sent
    CheckPassiveRequired();
    // Here, not when ACommand goes out: nothing may come between PASV or PORT and it.
    SwitchOnUtf8Before(ACommand);
    SendTransferParameters();
    FAbortRequested = false;
    EnterTransferPhase(tpPreparing);
    const std::int64_t start = FRestartPosition;
    bool tooLong = false;
    bool truncated = false;
    std::int64_t announced = -1;
    try {
        const bool started = FPassiveMode ? OpenPassive(ACommand, ATotalBytes, AStep)
                                          : OpenActive(ACommand, ATotalBytes, AStep);
        if (!started) {
            EnterTransferPhase(tpAborted);
            FDataConnection.reset();
            return;
        }
        announced = AnnouncedSize(ARemoteSize, start);
        ReadBufferedReply();
        TztTcpConnection& data = *FDataConnection;
        UnlessAborted(data, [&] {
            if (AStep == dsReceive) {
                // A small file may have come and the connection been closed before the first
                // read.
                if (data.Active() || data.NetworkStream().ReadPending()) {
                    AData.SetPosition(FRestartPosition);
                    // One byte past the bound shows that there is more than it allows; it is
                    // not kept.
                    data.SetTransferLimit(ALimit >= 0 ? ALimit + 1 : -1);
                    TBoundedSink sink(AData, ALimit >= 0
                                                 ? FRestartPosition + ALimit
                                                 : std::numeric_limits<std::int64_t>::max());
                    data.ReadData(&sink);
                    FRestartPosition = AData.Position();
                    const auto* tls = data.NetworkStream().Find<TztTlsNetworkStream>();
                    truncated = tls != nullptr && tls->Truncated();
                    tooLong = sink.Overran();
                    if (tooLong && data.Active() && !data.Aborted() && !data.IsPeerClosed()) {
                        // The limit ended the read: the transfer is stopped as the user
                        // would stop it, so that its replies are read and the dialogue stays
                        // in step.
                        AbortTransfer();
                    }
                }
                if (data.Active()) {
                    data.Close(true);
                }
            } else if (data.Active()) {
                SendData(data, AData);
            }
        });
        if (data.Aborted()) {
            EnterTransferPhase(tpAborted);
            AwaitAbortReplies();
        } else {
            AwaitPreliminaryReply(AStep);
            // A final 426 or 450 is a failed transfer, and no second reply follows it
            // (proftpd's 450 for a listing of a missing folder): it is the error.
            std::exception_ptr failure;
            if (FTransferPhase != tpFinalRead) {
                AwaitReplyFromPosition({225, 226, 250, 426, 450});
                if (LastReplyCode() == 426 || LastReplyCode() == 450) {
                    failure = ReplyFailure();
                }
            }
            if (FAbortRequested) {
                // ABOR went out while the final reply was awaited (the data had all come):
                // its reply is read now, before another command could take it for its own.
                WithinAbortTimeOut([this] { AwaitReplyFromPosition({225, 226}); });
            }
            if (failure) {
                std::rethrow_exception(failure);
            }
        }
    } catch (...) {
        AbandonTransfer(std::current_exception());
        FDataConnection.reset();
        throw;
    }
    FDataConnection.reset();
    if (tooLong && ARemoteSize) {
        throw EztFtpError("The download has more than the " + std::to_string(FRestartPosition) +
                              " bytes announced",
                          ztFtpSizeMismatch);
    }
    if (tooLong) {
        throw EztFtpError("The directory listing is too long", ztFtpListingTooLong);
    }
    if (truncated && !TransferAborted()) {
        throw EztFtpError("The protected data connection ended without close_notify after " +
                              std::to_string(FRestartPosition - start) + " bytes",
                          ztFtpDataTruncated);
    }
    if (!TransferAborted()) {
        CheckReceivedSize(announced);
    }
}

// The 150 reply's "(N bytes)" counts the whole file at some servers and what is left after
// REST at others, so it is taken only for a download from the start. ASCII transfers change
// line ends on the way, so their sizes never match.
std::int64_t TztFtp::AnnouncedSize(std::optional<std::int64_t> ARemoteSize,
                                   std::int64_t AStart) const {
    if (!ARemoteSize || FTransferType != ttBinary || !FCheckTransferSize) {
        return -1;
    }
    if (*ARemoteSize >= 0 || AStart > 0) {
        return *ARemoteSize;
    }
    return AnnouncedByteCount(ReplyText());
}

void TztFtp::CheckReceivedSize(std::int64_t AAnnounced) const {
    if (AAnnounced < 0 || FRestartPosition == AAnnounced) {
        return;
    }
    const std::string received = std::to_string(FRestartPosition);
    const std::string announced = std::to_string(AAnnounced);
    if (FRestartPosition < AAnnounced) {
        throw EztFtpError("The download ended after " + received + " of " + announced + " bytes",
                          ztFtpSizeMismatch);
    }
    throw EztFtpError(
        "The download has " + received + " bytes, more than the " + announced + " announced",
        ztFtpSizeMismatch);
}

bool TztFtp::OpenPassive(const std::string& ACommand, std::int64_t ATotalBytes, TDataStep AStep) {
    auto created = std::make_unique<TztTcpClientConnection>();
    TztTcpClientConnection& data = *created;
    FDataConnection = std::move(created);
    const TztFtpHostPort address = RequestPassiveAddress();
    TztTcpProxy* proxy = Proxy();
    if (proxy != nullptr && !FAbortRequested) {
        data.SetNetworkStream(std::make_unique<TztNetworkStream>());
        proxy->OpenTunnelOn(data, address.Host, address.Port);
    }
    if (EndedByEarlyAbort()) {
        return false;
    }
    InitPassiveDataConnection(data, address.Host, address.Port, ATotalBytes);
    const bool connected = TypeAnsweredDuringConnect();
    if (connected) {
        ConnectWhileTypeAnswers(data, address);
        if (EndedByEarlyAbort()) {
            return false;
        }
    }
    if (!PostTransferCommand(ACommand, AStep)) {
        return false;
    }
    // A connection that cannot be made ends the transfer at once: waiting for the server's
    // reply first would add its time-out to the connect's.
    try {
        if (!connected) {
            ConnectData(data, address);
        }
    } catch (...) {
        if (!FAbortRequested) {
            throw;
        }
    }
    if (FAbortRequested) {
        data.Abort();  // opening the socket cleared the flag of an abort during the connect
    }
    // An upload's data goes out at once (SendData): the server reads it after its 150, and
    // waiting for that reply first cost a round trip. A download's data follows the reply.
    if (AStep == dsReceive) {
        AwaitPreliminaryReply(AStep);
    }
    return true;
}

void TztFtp::ConnectData(TztTcpClientConnection& AData, const TztFtpHostPort& AAddress) {
    if (Proxy() != nullptr) {
        AData.OpenOverTunnel();
    } else if (!FirewallSettings().Server().empty()) {
        AData.Open(TztHostResolver::Resolve(FirewallSettings().Server(), false),
                   FirewallSettings().Port());
    } else {
        AData.Open(AAddress.Host, AAddress.Port);
    }
}

void TztFtp::AwaitPreliminaryReply(TDataStep AStep) {
    if (FTransferPhase < tpPreliminaryRead) {
        AwaitReplyFromPosition(PreliminaryCodes(AStep));
        EnterTransferPhase(tpPreliminaryRead);
    }
}

// A server that refuses the file may close the data connection under the first writes, which
// went out before its reply: the refusal is the transfer's failure, not the reset it caused.
void TztFtp::SendData(TztTcpConnection& AConnection, TztStream& ASource) {
    ASource.SetPosition(FRestartPosition);
    AConnection.SetTransferLimit(-1);
    try {
        AConnection.WriteData(&ASource);
    } catch (const EztTcpClientError&) {
        throw;  // the server's reply, read while the data went out
    } catch (const EztSocketError&) {
        if (FTransferPhase < tpPreliminaryRead && !FAbortRequested && !AConnection.Aborted()) {
            TakeRefusal();
        }
        throw;
    }
    FRestartPosition = ASource.Position();
    CloseAfterSending(AConnection);
}

// The transfer command's first reply when it is a refusal, raised as its reply error; any
// other reply, or none within AbortTimeOut, leaves the failure at hand to the caller.
void TztFtp::TakeRefusal() {
    try {
        WithinAbortTimeOut([this] { ReadReplyDuringData(); });
    } catch (const EztTcpClientError& e) {
        if (e.ErrorCode() >= 400) {
            throw;
        }
    } catch (const EztSocketError&) {
    }
}

bool TztFtp::OpenActive(const std::string& ACommand, std::int64_t ATotalBytes, TDataStep AStep) {
    auto created = std::make_unique<TztTcpServerConnection>();
    TztTcpServerConnection& data = *created;
    FDataConnection = std::move(created);
    InitActiveDataConnection(data, ATotalBytes);
    if (FCheckActivePeer) {
        // The server's address as a connecting peer shows it: numeric, resolved here when the
        // control connection goes through a SOCKS firewall.
        const std::string peer = ControlPeerHost();
        data.SetAcceptFrom(
            TztIPAddress::IsIPAddress(peer) ? peer : TztHostResolver::Resolve(peer, UseIpV6()));
    }
    const int port = FDataPortBegin != 0 && FDataPortEnd != 0
                         ? data.ListenRange(FDataPortBegin, FDataPortEnd)
                         : data.Listen(0);
    SendPortCommand(FDataHost.empty() ? data.LocalBinding() : FDataHost, port);
    if (EndedByEarlyAbort()) {
        return false;
    }
    if (!PostTransferCommand(ACommand, AStep)) {
        return false;
    }
    AwaitPreliminaryReply(AStep);
    ReadBufferedReply();
    UnlessAborted(data, [&] { data.AcceptConnection(); });
    return true;
}

// An abort that came while PASV, PORT or REST waited for its reply: ABOR went out before the
// transfer command, so the transfer never starts. The reply to ABOR (225, or 226 from servers
// that answer every ABOR so) is read now, before another command could meet it.
bool TztFtp::EndedByEarlyAbort() {
    if (!FAbortRequested) {
        return false;
    }
    WithinAbortTimeOut([this] { AwaitReplyFromPosition(AnyReplyCode()); });
    return true;
}

// The replies to an abort get a short wait of their own, all of them together: a server that
// stopped answering must not hold a transfer that is over anyway for two more time-outs. When
// they do not come, whatever comes later would answer the wrong commands, so the control
// connection is closed.
template <typename TAction>
void TztFtp::WithinAbortTimeOut(TAction AAction) {
    TztTcpClientConnection& control = GetConnection();
    try {
        const TztDeadlineScope deadline(control, FAbortTimeOut);
        AAction();
    } catch (const EztSocketError& e) {
        if (e.ErrorCode() == ztTimeoutError && control.Active()) {
            control.Close(false);
        }
        throw;
    }
}

// The transfer's own reply, whatever the abort made of it (426, 425 for a connection that never
// came, 226 when it had ended; pure-ftpd's is a 150 with the transfer's figures), then the reply
// to ABOR.
void TztFtp::AwaitAbortReplies() {
    WithinAbortTimeOut([this] {
        AwaitReplyFromPosition(AnyReplyCode());
        if (LastReplyCode() != 225) {
            AwaitReplyFromPosition({225, 226});
        }
    });
}

// A transfer ended by a failure of its own once its command went out (the data connection
// could not be made, broke, went silent or too slow, a reply did not come in time) leaves the
// server in the middle of it: ABOR stops it, and its replies bring the dialogue back in step.
// Before the command only a reply that did not come in time has left the dialogue out of step.
// A reply of the server's, or an error of the component's own, is the dialogue in step already.
void TztFtp::AbandonTransfer(const std::exception_ptr& AFailure) {
    try {
        std::rethrow_exception(AFailure);
    } catch (const EztFtpError&) {
        return;
    } catch (const EztTcpClientError& e) {
        if (e.ErrorCode() > 0 || e.ErrorCode() == ztReplyTooLong) {
            return;
        }
    } catch (const EztSocketError& e) {
        if (FTransferPhase < tpCommandSent && e.ErrorCode() != ztTimeoutError) {
            return;
        }
    } catch (...) {
        if (FTransferPhase < tpCommandSent) {
            return;
        }
    }
    TztTcpClientConnection& control = GetConnection();
    if (!control.Active() || control.Aborted()) {
        return;
    }
    if (FDataConnection && FDataConnection->Active()) {
        try {
            FDataConnection->Close(false);
        } catch (const EztSocketError&) {
        }
    }
    try {
        ReplyLines().Clear();
        FReplyPosition = 0;
        PostCommand("ABOR");
        AwaitAbortReplies();
    } catch (const EztSocketError&) {
        if (control.Active()) {
            control.Close(false);
        }
    } catch (const EztSSPIError&) {
        if (control.Active()) {
            control.Close(false);
        }
    }
}

// The ticket a TLS 1.3 server sends on the data connection is read through its TLS stream
// before the connection closes, so that the next data connection can resume with it: the
// ticket answers the client's last handshake flight, and a short upload is sent before it is
// in. The wait ends with the first bytes that come, and lasts TicketWait at most.
void TztFtp::TakeSessionTickets(TztTcpConnection& AConnection) {
    // The TLS layer of the stack, under a SOCKS relay too.
    auto* stream = AConnection.NetworkStream().Find<TztTlsNetworkStream>();
    TztTlsSspi* sspi = stream != nullptr ? stream->Sspi() : nullptr;
    if (!AConnection.Active() || AConnection.Aborted() || sspi == nullptr ||
        sspi->NegotiatedProtocol() != sspi::SP_PROT_TLS1_3_CLIENT) {
        return;
    }
    const std::int32_t timeOut = AConnection.TimeOut();
    const bool readToEnd = AConnection.ReadToEnd();
    AConnection.SetTimeOut(std::min(timeOut, TicketWait));
    AConnection.SetReadToEnd(false);
    const TztScopeExit restore([&] {
        AConnection.SetTimeOut(timeOut);
        AConnection.SetReadToEnd(readToEnd);
    });
    try {
        TztMemoryStream ignored;
        AConnection.ReadData(&ignored);
    } catch (const EztSocketError&) {
        // No ticket came: the next data connection resumes with one of an earlier connection.
    }
}

// A TLS 1.3 server sends its session tickets after the handshake, and on an upload nobody
// reads them. Closing a socket with unread bytes makes the system reset the connection, which
// throws away the end of the upload still on its way. So after the closing token the data
// connection is read, as raw bytes, until the server closes it too; then nothing is left.
void TztFtp::CloseAfterSending(TztTcpConnection& AConnection) {
    if (UseTLS() == ctNone || !FDataProtection) {
        AConnection.Close(true);
        return;
    }
    // The file's last bytes take their time at the cap; the closing tokens and what is drained
    // are no part of it and move at once.
    AConnection.AwaitThrottle();
    AConnection.SetBitsPerSec(0);
    AConnection.SetBandwidthGroup(nullptr);
    AConnection.SetBackgroundRate(nullptr);
    TakeSessionTickets(AConnection);
    AConnection.ShutdownStream(true);
    if (AConnection.Active() && !AConnection.Aborted()) {
        try {
            AConnection.SetNetworkStream(std::make_unique<TztNetworkStream>());
            AConnection.SetOnProgress({});
            AConnection.SetBatchSize(DrainBatchSize);
            AConnection.SetTimeOut(std::min(AConnection.TimeOut(), MaxDrainSilence));
            TztMemoryStream discarded;
            AConnection.SetTransferLimit(AConnection.NetworkStream().Transferred() +
                                         MaxDrainedBytes);
            AConnection.ReadData(&discarded);
        } catch (const EztSocketError&) {
            // What the server does with its end no longer matters: the data is all sent.
        }
    }
    AConnection.Close(false);
}

TztIntArray TztFtp::PreliminaryCodes(TDataStep AStep) {
    if (AStep == dsReceive) {
        return {125, 150, 154};
    }
    return {110, 125, 150};
}

TztFtpHostPort TztFtp::RequestPassiveAddress() {
    if (UsesExtendedCommand(FEpsvRefused)) {
        if (const std::optional<TztFtpHostPort> address = RequestExtendedPassiveAddress()) {
            return *address;
        }
    }
    ExecuteCommand("PASV", {227});
    TztFtpHostPort address = ParsePassiveAddress(PassiveAddressText(Trim(ReplyText())));
    if (address.Port < 0 || address.Port > 65535) {
        RaiseSocketError(ztInvalidPort);
    }
    // A server that names another host would send the data to a third party (or fetch it
    // from one): by default only the port is taken from the reply.
    if (!FFollowPasvAddress) {
        address.Host = ControlPeerHost();
        return address;
    }
    // A server behind NAT often names its private address; the address its name resolves to
    // is the one that can be reached.
    if (TztIPAddress::IsPrivateIP(address.Host)) {
        try {
            const std::string resolved = TztHostResolver::Resolve(ControlServer(), false);
            if (!TztIPAddress::IsPrivateIP(resolved)) {
                address.Host = resolved;
            }
        } catch (const EztSocketError&) {
        }
    }
    return address;
}

bool TztFtp::UsesExtendedCommand(bool ARefused) const {
    return DataOverIpv6() || (FExtendedDataCommands && !ARefused);
}

// 500 and 502 are how RFC 2428 has a server without the command answer; proftpd answers 501
// "Operation not permitted" where EPSV and EPRT are switched off.
bool TztFtp::SendExtendedCommand(const std::string& ACommand, int ACode, bool& ARefused) {
    ExecuteCommand(ACommand, {ACode, 500, 501, 502});
    if (LastReplyCode() == ACode) {
        return true;
    }
    if (DataOverIpv6()) {
        RaiseFtpReplyError();  // PASV and PORT cannot carry an IPv6 address
    }
    ARefused = true;
    return false;
}

std::optional<TztFtpHostPort> TztFtp::RequestExtendedPassiveAddress() {
    if (!SendExtendedCommand("EPSV", 229, FEpsvRefused)) {
        return std::nullopt;
    }
    const std::int32_t port = ParseExtendedPassivePort(Trim(ReplyText()));
    if (port < 0) {
        RaiseSocketError(ztInvalidPort);
    }
    return TztFtpHostPort{ControlPeerHost(), port};
}

void TztFtp::SendPortCommand(const std::string& AHost, int APort) {
    if (UsesExtendedCommand(FEprtRefused) &&
        SendExtendedCommand("EPRT " + FormatExtendedPortArgument(AHost, APort, DataOverIpv6()), 200,
                            FEprtRefused)) {
        return;
    }
    ExecuteCommand("PORT " + FormatPortArgument(AHost, APort), {200});
}

// REST when resuming, then the transfer command, whose replies are awaited from the top;
// false when an abort came first and nothing was sent.
bool TztFtp::PostTransferCommand(const std::string& ACommand, TDataStep AStep) {
    SendRestart(AStep);
    if (EndedByEarlyAbort()) {
        return false;
    }
    ReadAskedReply();  // the transfer's replies are read from the top
    PostAnew(ACommand);
    EnterTransferPhase(tpCommandSent);
    FDataConnection->Watch(&GetConnection(), [this](TztObject*) { ReadReplyDuringData(); });
    return true;
}

void TztFtp::EnterTransferPhase(TTransferPhase APhase) {
    FTransferPhase = APhase;
}

// A server that refuses the transfer (550), cannot reach the client (425) or fails while the
// data connection stays open (proftpd's 450 for a listing of a missing folder) says so on the
// control connection only; the data connection's wait would otherwise last its time-out.
// After an abort the replies are the abort's, read when the transfer ends.
void TztFtp::ReadReplyDuringData() {
    if (FAbortRequested) {
        return;
    }
    AwaitReplyFromPosition(AnyReplyCode());
    const int code = LastReplyCode();
    if (code >= 400) {
        RaiseFtpReplyError();
    }
    // A final reply before the preliminary one means that none will come.
    if (code >= 200) {
        EnterTransferPhase(tpFinalRead);
    } else if (FTransferPhase < tpPreliminaryRead) {
        EnterTransferPhase(tpPreliminaryRead);
    }
}

// No event of the control connection announces what is already in ReplyLines.
void TztFtp::ReadBufferedReply() {
    if (FTransferPhase != tpFinalRead && ReplyLines().Count() > FReplyPosition) {
        ReadReplyDuringData();
    }
}

void TztFtp::SendRestart(TDataStep AStep) {
    if (FRestartPosition > 0 && AStep != dsAppend) {
        ExecuteFormatted("REST %d", {350}, FRestartPosition);
    }
}

std::int64_t TztFtp::RemoteSize(const std::string& ARemoteFile) {
    try {
        return QueryFileSize(ARemoteFile);
    } catch (const EztSocketError&) {
        return -1;
    }
}

void TztFtp::PrepareDataConnection(TztTcpConnection& AConnection,
                                   std::unique_ptr<TztNetworkStream> AStream,
                                   std::int64_t ATotalBytes) {
    AConnection.SetNetworkStream(std::move(AStream));
    // The settings as they are now; the rate and the group follow later changes too. They
    // apply from the moment the stream carries data: a TLS handshake's flights (a certificate,
    // a resumed session) are no part of the file, and at a low cap they would take seconds of
    // it before the first byte.
    AConnection.SetTimeOut(TimeOut());
    AConnection.SetBatchSize(BatchSize());
    AConnection.SetBitsPerSec(0);
    AConnection.SetBandwidthGroup(nullptr);
    AConnection.SetBackgroundRate(nullptr);
    AConnection.SetOnReady([this, &AConnection](TztObject*) {
        AConnection.SetBitsPerSec(BitsPerSec());
        AConnection.SetBandwidthGroup(BandwidthGroup());
        AConnection.SetBackgroundRate(FBackgroundRate);
    });
    AConnection.SetDisableGuiProcessing(DisableGuiProcessing());
    AConnection.SetMinimumSpeed(FLowSpeedLimit, FLowSpeedTime);
    AConnection.SetReadToEnd(true);
    AConnection.SetKeepOpenOnPeerClose(true);
    AConnection.SetOnProgress([this](TztObject*, std::int64_t ABytes, std::int64_t ATotal) {
        DoProgress(ABytes, ATotal);
    });
    AConnection.InitProgress(FRestartPosition, ATotalBytes);
    AConnection.SetLocalBinding(GetConnection().LocalIP());
}
