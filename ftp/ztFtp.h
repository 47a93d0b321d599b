// ztFtp: the FTP client component, on top of the command client. It logs in directly or through
// an FTP proxy's dialogue, switches the control connection to TLS, detects UTF-8 file names,
// runs the control commands, and moves listings and files over one data connection per
// transfer, passive or active, plain, TLS-protected or through a SOCKS firewall or a tunnel.
#pragma once

#include <ratewell/client/ztTcpCommandClient.h>
#include <ratewell/ftp/ztFtpFileInfo.h>
#include <ratewell/ftp/ztFtpUtils.h>
#include <ratewell/proxy/ztHttpProxy.h>
#include <ratewell/rtl/ztDateTime.h>
#include <ratewell/rtl/ztStringList.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TztMemoryStream;
class TztStream;
class TztTcpConnection;
class TztTcpServerConnection;

/// A failure of the FTP component itself (a missing handler, a mode a proxy cannot carry).
class EztFtpError : public EztTcpClientError {
public:
    using EztTcpClientError::EztTcpClientError;
};

/// "The OnCustomFtpProxy event handler required"
inline constexpr int ztFtpCustomProxyRequired = -200;
/// "The passive FTP mode is required"
inline constexpr int ztFtpPassiveModeRequired = -201;
/// "The directory listing is too long": a listing past 64 MiB, which is gathered in memory.
inline constexpr int ztFtpListingTooLong = -203;
/// "The protected data connection ended without close_notify after N bytes": the data may
/// have been cut short by whoever closed the connection.
inline constexpr int ztFtpDataTruncated = -204;
/// A binary download that ended short of the size the server announced, or went past it
/// ("The download ended after N of M bytes", "The download has N bytes, more than the M
/// announced").
inline constexpr int ztFtpSizeMismatch = -205;
/// "Offset (N) was beyond file size (M)": a resumption from past the remote file's end.
inline constexpr int ztFtpOffsetBeyondSize = -206;
/// "The reply holds no valid time": an MDTM reply without YYYYMMDDHHMMSS.
inline constexpr int ztFtpInvalidTime = -210;
/// "The server does not offer MFMT": FEAT did not list it, so nothing was sent.
inline constexpr int ztFtpMfmtNotOffered = -211;
/// "The reply holds no file size": a SIZE reply without a number, where a size is needed.
inline constexpr int ztFtpNoFileSize = -212;
/// "The remote file is larger than the local one": an upload cannot be resumed from there.
inline constexpr int ztFtpRemoteFileLarger = -213;
/// "The remote file's size differs from the local one's": found after a resumed upload.
inline constexpr int ztFtpUploadSizeMismatch = -214;
/// "The server named no current folder to return to": a folder listed from inside could not
/// be left again, so it was not entered.
inline constexpr int ztFtpNoCurrentFolder = -220;
/// "The server tells no size of the file, so it cannot be resumed": neither SIZE nor MLST nor
/// the folder's listing gave the remote size a resumed download needs.
inline constexpr int ztFtpNoResumeSize = -221;

/// The character set of file names in commands and listings once the server announces UTF8.
enum TztFtpFileNameEncoding : std::uint8_t {
    feAutoDetect,  ///< UTF-8 commands; replies and listings as UTF-8 when their bytes are
    feUseUtf8,     ///< UTF-8 both ways
    feUseCharSet   ///< always CharSet
};

/// How ReportEntries lists a folder.
enum TztFtpListingCommand : std::uint8_t {
    lcAutomatic,  ///< MLSD when FEAT lists MLST, else LIST
    lcList,       ///< LIST, read by the listing parsers
    lcMlsd        ///< MLSD (RFC 3659), read from its facts
};

/// The reply to an MDTM sent ahead of other commands (TztFtp::AskModificationTime).
struct TztFtpTimeReply {
    int Code = 0;                     ///< the reply's code
    std::string Text;                 ///< its text after the code
    std::optional<TztDateTime> Time;  ///< UTC: a 213 reply with a valid time; none otherwise
};

/// Sender, the parsed entry (empty when no parser understood the line) and the line itself.
using TztDirectoryListingEvent = std::function<void(
    TztObject* ASender, const TztFtpFileInfo& AFileInfo, const std::string& ASource)>;

/// The FTP client component: login, control commands, listings and transfers.
class TztFtp : public TztTcpCommandClient {
public:
    /// Starts the socket library; throws EztSocketError when it refuses.
    explicit TztFtp(TztComponent* AOwner = nullptr);
    /// Closes (QUIT; errors are dropped) and frees the data and control connections.
    ~TztFtp() override;
    TztFtp(const TztFtp&) = delete;
    TztFtp& operator=(const TztFtp&) = delete;

    // Persisted properties; setters store a change and raise OnChanged.
    /// MODE of the transfers; tmStream by default.
    TztFtpTransferMode TransferMode() const { return FTransferMode; }
    void SetTransferMode(TztFtpTransferMode AValue);
    /// STRU of the transfers; tsFile by default.
    TztFtpTransferStructure TransferStructure() const { return FTransferStructure; }
    void SetTransferStructure(TztFtpTransferStructure AValue);
    /// Passive (the client connects) or active (the server connects back) data connections.
    bool PassiveMode() const { return FPassiveMode; }
    void SetPassiveMode(bool AValue);
    /// TYPE of file transfers: ttAscii or ttBinary (byte for byte).
    TztFtpTransferType TransferType() const { return FTransferType; }
    void SetTransferType(TztFtpTransferType AValue);
    /// The FTP proxy or HTTP CONNECT proxy; owned by the component.
    TztFtpProxySettings& ProxySettings() const { return *FProxySettings; }
    /// Copies AValue's values (no change notification).
    void SetProxySettings(const TztFtpProxySettings& AValue);
    /// With TLS: PROT P and a TLS-protected data connection (true) or PROT C (false).
    bool DataProtection() const { return FDataProtection; }
    void SetDataProtection(bool AValue);
    /// Local port range of active-mode data connections; used only when both are non-zero.
    std::int32_t DataPortBegin() const { return FDataPortBegin; }
    void SetDataPortBegin(std::int32_t AValue);
    /// Last port of that range.
    std::int32_t DataPortEnd() const { return FDataPortEnd; }
    void SetDataPortEnd(std::int32_t AValue);
    /// Host announced in PORT; empty: the control connection's local address.
    const std::string& DataHost() const { return FDataHost; }
    void SetDataHost(const std::string& AValue);
    /// An extension (RFC 2428). Over IPv6 every data connection is set up with EPSV (passive)
    /// or EPRT (active), never PASV or PORT, which cannot carry an IPv6 address. Over IPv4
    /// false (the default) keeps PASV and PORT; true sends EPSV (EPRT) first and, once the
    /// server answers it 500, 501 or 502, PASV (PORT) for the rest of the session. EPSV's
    /// reply names no host: its data connection goes to the host the control connection
    /// reaches (its peer, or the server named to a tunnel or SOCKS firewall). EPRT announces
    /// the same host as PORT would: DataHost, else the control connection's local address.
    bool ExtendedDataCommands() const { return FExtendedDataCommands; }
    void SetExtendedDataCommands(bool AValue);
    /// The character set of file names once the server announces UTF8.
    TztFtpFileNameEncoding FileNameEncoding() const { return FFileNameEncoding; }
    void SetFileNameEncoding(TztFtpFileNameEncoding AValue);
    /// False (the default): names and paths given to the operations are text, translated into
    /// the server's character set as every command is (FileNameEncoding, CharSet). True: they
    /// are the server's own bytes and go out exactly as given, whatever the character set: a
    /// listing entry's RawName, or a typed name made into bytes with ServerFileName. It holds
    /// for every command that carries a name (CWD, LIST, NLST, MLSD, MLST, RETR, STOR, APPE,
    /// DELE, MKD, RMD, RNFR, RNTO, SIZE, MDTM, MFMT), also one sent with ExecuteCommand; the
    /// login and the other commands are translated as ever.
    bool RawFileNames() const { return FRawFileNames; }
    void SetRawFileNames(bool AValue);
    /// False (the default): a passive data connection goes to the host the control connection
    /// reaches (its peer's address, or the target named to a tunnel or SOCKS firewall), with
    /// the port of the PASV reply, whatever host the reply names. True: to the host the reply
    /// names, a private address replaced by the control server's public one (FTP proxies
    /// that hand out another host's address need it).
    bool FollowPasvAddress() const { return FFollowPasvAddress; }
    void SetFollowPasvAddress(bool AValue);
    /// True (the default): an active data connection is accepted only from the address the
    /// control connection reaches; others are closed and the wait goes on until TimeOut.
    bool CheckActivePeer() const { return FCheckActivePeer; }
    void SetCheckActivePeer(bool AValue);
    /// True (the default): a binary download whose size the server announced (the SIZE reply,
    /// or "(N bytes)" in the 150 reply of a download from the start) fails with EztFtpError
    /// -205 when it ends short of that size or past it. False skips the check, for servers
    /// whose announced sizes are unreliable.
    bool CheckTransferSize() const { return FCheckTransferSize; }
    void SetCheckTransferSize(bool AValue);
    /// True (the default): Logout waits for the reply to QUIT. False: QUIT goes out and the
    /// connection closes at once, a round trip sooner; nothing the session did depends on
    /// that reply (every transfer has had its final reply).
    bool AwaitQuitReply() const { return FAwaitQuitReply; }
    void SetAwaitQuitReply(bool AValue);
    /// True (the default): a download asks SIZE for its progress total when OnProgress is
    /// assigned. False: only a resumption asks (the total is then 0), a round trip less per
    /// file for a caller that shows no total.
    bool QuerySizeForProgress() const { return FQuerySizeForProgress; }
    void SetQuerySizeForProgress(bool AValue);
    /// False (the default): Login ends with FEAT. True: Login sends no FEAT; it goes out, once
    /// per login, before the first thing that needs what it lists: FeatureList, FeatureListed,
    /// Utf8Supported, MlstSupported, ServerFileName of a name beyond ASCII, and a command whose
    /// names or reply the server's UTF8 can change (any but the nameless ones and RETR, STOR,
    /// APPE or SIZE of an ASCII name), which covers listings, MFMT and resumed uploads. A
    /// transfer asks before its PASV or PORT, never between them and its command. A single
    /// transfer of an ASCII name then spends a round trip less.
    bool FeaturesOnDemand() const { return FFeaturesOnDemand; }
    void SetFeaturesOnDemand(bool AValue);
    /// The least a data connection must move, in bytes per second over each span of
    /// LowSpeedTime seconds (as curl's --speed-limit and --speed-time); 0, the default, sets no
    /// minimum. A slower transfer fails with EztSocketError ztTransferTooSlow (-8).
    std::int32_t LowSpeedLimit() const { return FLowSpeedLimit; }
    void SetLowSpeedLimit(std::int32_t AValue);
    /// The span of LowSpeedLimit in seconds; default 30.
    std::int32_t LowSpeedTime() const { return FLowSpeedTime; }
    void SetLowSpeedTime(std::int32_t AValue);
    /// The longest wait in ms for all the replies to an abort together, and to the ABOR sent
    /// after a failed transfer (each of them within TimeOut as well); default 3000. When they do
    /// not come in time the control connection is closed: the replies still to come would
    /// answer later commands.
    std::int32_t AbortTimeOut() const { return FAbortTimeOut; }
    void SetAbortTimeOut(std::int32_t AValue);
    /// Background mode of the data connections; false, the default, keeps BitsPerSec alone.
    /// When true a transfer's rate follows what the path has free: it keeps the queuing delay
    /// its own data adds near BackgroundTarget, measured from the kernel's round-trip
    /// estimates of the data connection, backs off while the delay grows, grows while it does
    /// not, and never exceeds BitsPerSec when that is set. The rate found carries over to the
    /// next transfer; a change reaches the running transfer at its next socket call. The
    /// control connection keeps BitsPerSec alone.
    bool Background() const { return FBackgroundRate != nullptr; }
    void SetBackground(bool AValue);

    /// The trimmed feature lines of the last FEAT reply. This and the other readers of the
    /// features are not const: under FeaturesOnDemand the first of them after a login sends
    /// FEAT (and throws what a command throws), except inside a transfer.
    const TztStringList& FeatureList();
    /// FeatureList holds the line UTF8. The component then sends OPTS UTF8 ON (quietly: a
    /// refusal changes nothing) before the first command it can change, unless
    /// FileNameEncoding is feUseCharSet, since some servers take UTF-8 names only once asked.
    bool Utf8Supported();
    /// FeatureList holds an MLST line: the server lists folders with MLSD and paths with MLST.
    bool MlstSupported();
    /// Index of the first line of ReplyLines not yet consumed by an awaited reply.
    int ReplyPosition() const { return FReplyPosition; }
    /// Before a transfer the REST offset; after it the local stream's position.
    std::int64_t RestartPosition() const { return FRestartPosition; }
    /// The HTTP CONNECT proxy the component tunnels through; none until a connection with
    /// ptHttpConnect and a proxy server.
    TztHttpProxy* InternalHttpProxy() const { return FInternalHttpProxy.get(); }
    /// A transfer is running (its data connection exists).
    bool InTransfer() const { return FDataConnection != nullptr; }
    /// The rate in bits per second the data moves at now: during a transfer the one its last
    /// socket call was paid at (BitsPerSec, its group's share, or what background mode
    /// found), between transfers BitsPerSec under background mode's rate; 0: none applies.
    std::int64_t CurrentBitsPerSec() const;
    /// AbortTransfer stopped the last transfer before its data had all moved (or before it
    /// started): a Download that returns with it set may have only part of the file. False
    /// after a transfer that ran to its end, also when the abort came only after the data.
    bool TransferAborted() const { return FTransferPhase == tpAborted; }

    /// Always the component's own control connection, also with a proxy.
    TztTcpClientConnection& GetConnection() const override;
    /// The internal HTTP proxy when one exists, else the Proxy property.
    TztTcpProxy* Proxy() const override;
    /// A change to a TLS mode at run time also turns PassiveMode and DataProtection on.
    void SetUseTLS(TztClientTlsMode AValue) override;
    /// Also the running transfer's data connection: it moves at the new rate from its next
    /// socket call on.
    void SetBitsPerSec(std::int64_t AValue) override;
    /// Also the running transfer's data connection.
    void SetBandwidthGroup(std::shared_ptr<TztBandwidthGroup> AGroup) override;
    /// Sends AUTH TLS (accepted 234), then switches the connection to TLS.
    void StartTls() override;

    /// CWD APath; accepted 200, 250. Every command operation throws EztSocketError -6 when
    /// not connected, EztTcpClientError -104 for a name with CR or LF (nothing of it is sent),
    /// and the reply error for a code it does not accept; each waits for its reply,
    /// dispatching messages.
    void ChangeDirectory(const std::string& APath);
    /// CDUP; accepted 200, 250.
    void ChangeToParent();
    /// PWD: the path between the first pair of double quotes of the reply, else empty.
    std::string QueryCurrentDirectory();
    /// TYPE (accepted 200; only when the server's type differs), then SIZE AFileName: the
    /// size, or -1 when the reply carries no number.
    std::int64_t QueryFileSize(const std::string& AFileName);
    /// NOOP; accepted 200.
    void SendNoop();
    /// FeatureList holds AFeature as a whole line or as the first word of one ("REST STREAM",
    /// "MFMT"), in any case.
    bool FeatureListed(std::string_view AFeature);
    /// AText, a name as a user types it, in the bytes a command of this session carries it in
    /// (UTF-8 once the server announced UTF8, else CharSet): what to give the operations while
    /// RawFileNames is set. The bytes depend on FEAT, so ask once logged in.
    std::string ServerFileName(const std::string& AText);

    // File management: extensions to the design's control commands (RFC 959, RFC 3659 and
    // the MFMT draft). Each throws what every command operation throws, and the reply error
    // (the server's trimmed reply and code) when the server refuses.
    /// DELE AFileName; accepted 250.
    void DeleteFile(const std::string& AFileName);
    /// MKD APath; accepted 257 and 250 (which some servers send instead).
    void MakeDirectory(const std::string& APath);
    /// RMD APath; accepted 250.
    void RemoveDirectory(const std::string& APath);
    /// RNFR AOldName, accepted 350, then RNTO ANewName, accepted 250. Nothing is sent when
    /// either name holds a line break; RNTO is not sent when RNFR is refused.
    void Rename(const std::string& AOldName, const std::string& ANewName);
    /// MDTM AFileName (accepted 213): the file's modification time in UTC. Throws
    /// EztFtpError -210 when the reply holds no YYYYMMDDHHMMSS[.fff] time.
    TztDateTime QueryModificationTime(const std::string& AFileName);
    /// MDTM AFileName sent at once, without waiting: its reply is read before the reply of the
    /// next command, so that the two share one round trip (a download's TYPE, PASV, EPSV or
    /// PORT). A query asked before and not read yet is read first. AskedModificationTime gives
    /// the reply.
    void AskModificationTime(const std::string& AFileName);
    /// The reply to the last AskModificationTime, read now when no command has come since
    /// (waits, pumping messages); none when nothing was asked since it was last given or since
    /// the login. A refusal is a reply here, not an error.
    std::optional<TztFtpTimeReply> AskedModificationTime();
    /// MFMT with AUtcTime (to the second) and AFileName; accepted 213. Throws EztFtpError
    /// -211 before anything is sent when FEAT did not list MFMT.
    void SetModificationTime(const std::string& AFileName, TztDateTime AUtcTime);

    /// Replaces AList's lines by the listing of APath: LIST with ADetails, else NLST. Every
    /// transfer sends MODE, STRU and TYPE where they differ from what the server has (its
    /// defaults S, F and A after each login, else what it last accepted), PBSZ (quietly) and
    /// PROT under TLS where the server has not accepted them since the login, opens one data
    /// connection (passive or active) with the client's settings of this moment (its rate and
    /// bandwidth group follow later changes), and waits, dispatching messages. A refusal of any
    /// command that sets the transfer up (MODE, STRU, TYPE, PROT, PASV, EPSV, PORT, EPRT, REST),
    /// and a negative reply that comes while the data connection is made or moves data, end the
    /// transfer at once with that reply, and so does a final 426 or 450. Throws EztFtpError -201 in
    /// active mode while a proxy is in use (nothing sent), the reply error, EztSocketError -3 for
    /// a PASV port outside 0 to 65535 (before the transfer command is sent), and the data
    /// connection's failures; AList is left as it was then. A transfer stopped by
    /// AbortTransfer returns normally once both of its replies are read (see TransferAborted).
    /// LIST and NLST of a path that holds a blank or a tab (and does not begin with '-', which
    /// gives the server's ls its options) go through its folder, since servers that hand the
    /// argument to ls split it there: PWD, CWD APath (a refusal is the error), the command
    /// without an argument, then CWD back to the folder PWD named (EztFtpError -220, nothing
    /// entered, when it names none).
    void ListDirectory(TztStringList& AList, const std::string& APath, bool ADetails);
    /// LIST APath, then OnDirectoryListing once per line; after a failure, once per complete
    /// line that came before it, and then the failure propagates.
    void ReportDirectory(const std::string& APath);
    /// Lists APath with LIST or MLSD as ACommand says, then raises OnDirectoryListing once per
    /// entry of the folder, with the line it came from. Entries of MLSD come from their facts
    /// (exact sizes, UTC times, names with any blanks). Left out: the folder itself and its
    /// parent (MLSD's cdir and pdir, or "." and ".."), and lines that are no entry (blank,
    /// "total"); a line no parser can read is reported with an Unreadable entry. With
    /// lcAutomatic, a server whose FEAT lists no MLST, or that answers MLSD with 500 or 502,
    /// is listed with LIST. After a failure the entries of the complete lines that came before
    /// it are reported, then it propagates. Otherwise as ListDirectory.
    void ReportEntries(const std::string& APath, TztFtpListingCommand ACommand = lcAutomatic);
    /// The entries of APath (empty: the current folder) as ReportEntries finds them, in the
    /// listing's order: MLSD where FEAT lists MLST (LIST when the server then refuses it with
    /// 500 or 502), else LIST, as ACommand says; without the folder itself, its parent and the
    /// lines that are no entry; with an Unreadable entry for a line no parser can read.
    /// OnDirectoryListing is not raised. Throws as ListDirectory.
    std::vector<TztFtpFileInfo> ListEntries(const std::string& APath = {},
                                            TztFtpListingCommand ACommand = lcAutomatic);
    /// MLST APath (accepted 250): AEntry filled from the facts line of the reply, with the
    /// name as the server gives it (often the full path); Unreadable when the reply holds no
    /// facts line. Throws as the other commands.
    void QueryEntry(const std::string& APath, TztFtpFileInfo& AEntry);
    /// RETR ARemoteFile into ADestination from its current position; a position above 0
    /// resumes there (REST). SIZE is asked (once) when OnProgress is assigned or when resuming;
    /// a position past that size fails with EztFtpError -206 before REST is sent. A resumption
    /// where SIZE gives no size takes MLST's size fact, else the folder's listing, and fails
    /// with EztFtpError -221 (or SIZE's refusal, when it was no 500 to 502) without either. Fails
    /// with EztFtpError -204 for protected data cut without close_notify and -205 for a size that
    /// does not match (see CheckTransferSize), after the final reply. A binary resumption
    /// writes no more than the size leaves after the position: more (a server that ignored
    /// REST and sent from the start) stops the transfer (ABOR) and fails -205. After a failure
    /// the stream holds what came, except after a -205 of a resumption: the stream is then cut
    /// back to the position it started at (SetSize, where the stream can be resized) and
    /// RestartPosition is that position. What came before a broken connection is kept but
    /// unchecked: only a resumption that ends with the size's count shows that the server
    /// began at the offset. The stream stays the caller's; a local file is a TztFileStream
    /// opened from its path (fmCreate for a new file, fmOpenReadWrite positioned at its end to
    /// resume). AListedSize: the size a listing gave (a tree's file), the total that progress
    /// reports from the start instead of SIZE's; it is no check of what arrives, which the 150
    /// reply's count checks as when no SIZE is asked. A resumption still asks SIZE.
    void Download(const std::string& ARemoteFile, TztStream& ADestination,
                  std::optional<std::int64_t> AListedSize = std::nullopt);
    /// STOR ARemoteFile with all of ASource, from position 0. The stream stays the caller's; a
    /// local file is a TztFileStream opened from its path with fmOpenRead.
    void Upload(TztStream& ASource, const std::string& ARemoteFile);
    /// An extension: continues an upload of ASource from the size SIZE gives for ARemoteFile
    /// (under the current TransferType; binary is the one that resumes byte for byte): REST
    /// and STOR where FEAT lists REST STREAM, else APPE, and APPE too when the server refuses
    /// the REST and STOR with a 4xx or 5xx reply (SIZE is asked again first). A remote file
    /// that does not exist (SIZE refused with 550) is uploaded whole with STOR, one as large
    /// as ASource is left alone. Afterwards SIZE must give ASource's size, unless
    /// AbortTransfer stopped the transfer. Throws EztFtpError -212 for a SIZE reply without a
    /// number, -213 when the remote file is larger than ASource (nothing sent after SIZE),
    /// -214 when the sizes differ after the transfer, and what Upload throws.
    void ResumeUpload(TztStream& ASource, const std::string& ARemoteFile);
    /// Sends ABOR and aborts the running transfer's data connection; meant to be called from
    /// inside that transfer's wait (a progress handler, a button). Nothing without a transfer.
    /// The transfer then waits AbortTimeOut at the most for the replies. A transfer that fails
    /// in its data connection (or a time-out) sends ABOR itself and waits for the replies just
    /// as long, before its error propagates.
    void AbortTransfer();

    /// Raised to run the login dialogue of ptCustomProxy; required with that proxy type.
    const TztNotifyEvent& OnCustomFtpProxy() const { return FOnCustomFtpProxy; }
    void SetOnCustomFtpProxy(TztNotifyEvent AValue) { FOnCustomFtpProxy = std::move(AValue); }
    /// Raised by ReportDirectory and ReportEntries once per entry.
    const TztDirectoryListingEvent& OnDirectoryListing() const { return FOnDirectoryListing; }
    void SetOnDirectoryListing(TztDirectoryListingEvent AValue) {
        FOnDirectoryListing = std::move(AValue);
    }

protected:
    /// 21.
    std::int32_t GetDefaultPort() const override { return 21; }
    /// Through the FTP proxy's host, a proxy's tunnel, the SOCKS firewall, or directly.
    void OpenConnection(const std::string& AServer, int APort) override;
    void DoDestroy() override;
    void DoKeepAlive() override;
    /// Greeting, AUTH TLS when asked for, the proxy type's dialogue, FEAT (unless
    /// FeaturesOnDemand).
    void Login() override;
    /// QUIT, quietly; without waiting for its reply unless AwaitQuitReply.
    void Logout() override;
    /// The code of an FTP reply line; 0 for continuation lines and text.
    int ExtractReplyCode(const std::string& AReply) override;
    /// Sends ACommand and awaits its reply from the reply position, skipping a stray 225.
    void InternalExecute(const std::string& ACommand, const TztIntArray& ACodes) override;
    /// UTF-8 once the server announced UTF8 (unless FileNameEncoding is feUseCharSet), else
    /// CharSet.
    std::string GetCommandCharSet(const std::string& ACommand) override;
    std::string GetReplyCharSet(TztStream& AData) override;

    /// Gives a passive data connection its stream and the client's settings.
    virtual void InitPassiveDataConnection(TztTcpClientConnection& AConnection,
                                           const std::string& AHost, int APort,
                                           std::int64_t ATotalBytes);
    /// Gives an active data connection its stream and the client's settings.
    virtual void InitActiveDataConnection(TztTcpServerConnection& AConnection,
                                          std::int64_t ATotalBytes);
    /// Sets Utf8Supported: false at each login, then whether FEAT listed UTF8.
    virtual void SetUtf8Supported(bool AValue);
    /// Creates the internal HTTP proxy when there is none and copies the proxy settings'
    /// server, port, user name and password into it; from then on it is the Proxy.
    virtual void ConfigureHttpProxy();

    /// Continues in ReplyLines after the last consumed reply, reading more when needed.
    void AwaitReplyFromPosition(const TztIntArray& ACodes);
    /// MODE, STRU and TYPE where they differ from the server's; under TLS PBSZ quietly and
    /// PROT where the server's differ. Each but PBSZ accepts only 200.
    void SendTransferParameters();
    /// PBSZ 0 until the server accepted it in this security state, then PROT unless the
    /// server already has the level DataProtection wants.
    void SendProtection();
    /// The server's defaults after a login or REIN: S, F, A and no protection agreed.
    void ForgetServerParameters();
    /// No PBSZ or PROT agreed: a new security state (AUTH, CCC, a new user) starts without.
    void ForgetServerProtection();
    /// Forgets what ACommand resets at the server, before it goes out.
    void ForgetStateResetBy(const std::string& ACommand);
    /// OnDirectoryListing once per line of AList, with the line's parsed entry; ARawLines, the
    /// same lines as received, give each entry its RawName.
    void ParseFileList(const TztStringList& AList, const TztStringList* ARawLines = nullptr);

    /// Raises OnCustomFtpProxy; throws EztFtpError -200 when it is not assigned.
    virtual void DoCustomFtpProxy();
    /// Raises OnDirectoryListing when it is assigned.
    virtual void DoDirectoryListing(const TztFtpFileInfo& AFileInfo, const std::string& ASource);

private:
    enum TDataStep : std::uint8_t {
        dsReceive,
        dsSend,
        dsAppend  // a send whose command (APPE) implies the offset: no REST
    };
    /// Where the current transfer is, or where the last one ended; changed only by
    /// EnterTransferPhase. The phases from tpCommandSent to tpFinalRead follow each other.
    enum TTransferPhase : std::uint8_t {
        tpIdle,             // no transfer has run
        tpPreparing,        // PASV or PORT and REST: the transfer's command has not gone out
        tpCommandSent,      // the command went out; no reply to it read yet
        tpPreliminaryRead,  // its preliminary reply came while the data connection waited
        tpFinalRead,        // its final reply came while the data connection waited
        tpAborted  // AbortTransfer stopped it before its data had all moved (or it started)
    };

    template <typename T>
    void Store(T& AField, const T& AValue);
    /// Sends AFormat with AWanted's letter when the server has another value (AServer), which
    /// takes AWanted once the server accepts it with 200; any other reply is the reply error.
    template <typename T>
    void SendParameter(std::string_view AFormat, std::string_view ALetters, T AWanted, T& AServer);
    /// The reply error, with the passwords masked.
    [[noreturn]] void RaiseFtpReplyError() const;
    /// That error, to be raised later.
    std::exception_ptr ReplyFailure() const;
    /// The lines of the reply awaited last, from its first line on, each with CR LF.
    std::string ReplyText() const;
    /// The trimmed text after the code of the reply awaited last, at most 1000 characters.
    std::string ReplyArgument() const;
    /// QueryFileSize; 0 for a file the server says is not there (550).
    std::int64_t RemoteSizeForResume(const std::string& ARemoteFile);
    /// The remote size a resumed download starts from: SIZE, else ListedSize; else the SIZE
    /// refusal when it was no 500, 501 or 502, else EztFtpError -221.
    std::int64_t SizeForResume(const std::string& ARemoteFile);
    /// The size MLST's size fact gives (where FEAT lists MLST), else the listing of the file's
    /// folder; none when neither shows it or the server refuses them.
    std::optional<std::int64_t> ListedSize(const std::string& ARemoteFile);
    /// Sends ASource from the remote file's size on, with REST and STOR or (AAppend) APPE;
    /// false when the remote file was already complete and nothing was sent.
    bool SendRestOfUpload(TztStream& ASource, const std::string& ARemoteFile, bool AAppend);
    void RunLoginDialogue();
    void PreLogin(const std::string& APassword);
    void UserLogin();
    void QueryFeatures();
    /// FEAT where FeaturesOnDemand left it owed since the login, unless a transfer runs or the
    /// connection is closed.
    void AskOwedFeatures();
    /// No features known and none owed, as before a login.
    void ForgetFeatures();
    /// Before ACommand where the server's UTF8 can change it: the owed FEAT, then OPTS UTF8
    /// ON, quietly, once per login where FEAT listed UTF8 and names are UTF-8.
    void SwitchOnUtf8Before(const std::string& ACommand);
    /// PWD, up to its 257 reply.
    void AskCurrentDirectory();
    /// ACommand (LIST, NLST, MLSD) for APath, its lines decoded into AList. On a failure AList
    /// holds the complete lines that came before it with AKeepPartial, else what it held.
    /// ARawLines, when given, gets the same lines as the bytes they came in.
    void ReceiveListing(const std::string& ACommand, const std::string& APath, TztStringList& AList,
                        bool AKeepPartial, TztStringList* ARawLines = nullptr);
    /// AText's lines as AList's.
    static void SetListingLines(std::string_view AText, TztStringList& AList);
    /// ACommand for APath, its text decoded into AText and, when given, its bytes as they came
    /// into ARawText (left empty where decoding changed nothing); on a failure the complete
    /// lines that came before it.
    void ReceiveListingText(const std::string& ACommand, const std::string& APath,
                            std::string& AText, std::string* ARawText = nullptr);
    /// AData's bytes as text (and as they came in ARawText, as ReceiveListingText says);
    /// ACompleteOnly leaves out a last line without its LF.
    std::string ListingText(TztMemoryStream& AData, bool ACompleteOnly,
                            std::string* ARawText = nullptr);
    /// ACommand without an argument inside AFolder, entered with CWD and left again for the
    /// folder PWD named before.
    void ListInsideFolder(const std::string& ACommand, const std::string& AFolder,
                          TztMemoryStream& AData);
    /// Lists APath into AText (and ARawText, as ReceiveListingText says) with the command
    /// ACommand asks for; AFacts says whether that was MLSD (also when it failed).
    void ReceiveEntries(const std::string& APath, TztFtpListingCommand ACommand, std::string& AText,
                        bool& AFacts, std::string* ARawText = nullptr);
    /// The character set of text in commands: UTF-8 once the server announced UTF8 (unless
    /// FileNameEncoding is feUseCharSet), else CharSet.
    std::string TextCharSet(const std::string& ACommand);
    /// AText (a path a reply gave) as the name operations take it: in the server's bytes under
    /// RawFileNames.
    std::string ServerPath(const std::string& AText);
    /// Lists APath as ReceiveEntries does and hands AOnEntry each entry of the folder with its
    /// line, leaving out the folder itself, its parent and lines that are no entry.
    void VisitEntries(const std::string& APath, TztFtpListingCommand ACommand,
                      const std::function<void(const TztFtpFileInfo& AEntry,
                                               const std::string& ALine)>& AOnEntry);
    std::string HostAndPort() const;
    std::string ControlServer() const;
    /// The host the control connection reaches, as a data connection is to reach it.
    std::string ControlPeerHost() const;
    /// Data connections are IPv6: the control connection's peer is, or, through a tunnel or
    /// SOCKS firewall, the server is named by an IPv6 address or UseIpV6 is set.
    bool DataOverIpv6() const;
    /// EPSV or EPRT is sent for the next data connection, ARefused saying whether this
    /// session's server refused it.
    bool UsesExtendedCommand(bool ARefused) const;
    /// Sends ACommand, accepting ACode; a 500, 501 or 502 over IPv4 sets ARefused and gives
    /// false, over IPv6 it is the reply error.
    bool SendExtendedCommand(const std::string& ACommand, int ACode, bool& ARefused);
    /// EPSV: the control connection's peer host and the reply's port; none when refused.
    std::optional<TztFtpHostPort> RequestExtendedPassiveAddress();
    /// EPRT, or PORT, for AHost and APort.
    void SendPortCommand(const std::string& AHost, int APort);
    void CheckPassiveRequired() const;
    template <typename TAction>
    void UnlessAborted(TztTcpConnection& AConnection, TAction AAction);
    /// ALimit: the most bytes the data may have (-1: no bound). ARemoteSize, for downloads
    /// only: the file's size as SIZE gave it (-1: unknown, the 150 reply's count may serve);
    /// none for a transfer whose size is not checked.
    void TransferData(const std::string& ACommand, TztStream& AData, std::int64_t ATotalBytes,
                      TDataStep AStep, std::int64_t ALimit = -1,
                      std::optional<std::int64_t> ARemoteSize = std::nullopt);
    /// The size a finished download is checked against (-1: none): ARemoteSize, or the 150
    /// reply's count.
    std::int64_t AnnouncedSize(std::optional<std::int64_t> ARemoteSize, std::int64_t AStart) const;
    void CheckReceivedSize(std::int64_t AAnnounced) const;
    /// False when an abort ended the transfer before its command was sent.
    bool OpenPassive(const std::string& ACommand, std::int64_t ATotalBytes, TDataStep AStep);
    bool OpenActive(const std::string& ACommand, std::int64_t ATotalBytes, TDataStep AStep);
    /// Clears the reply lines and sends ACommand.
    void PostAnew(const std::string& ACommand);
    void AwaitCommandReply(const TztIntArray& ACodes);
    bool TypeAnsweredDuringConnect() const;
    /// Connects AData to AAddress, through the tunnel or the SOCKS firewall where one is used.
    void ConnectData(TztTcpClientConnection& AData, const TztFtpHostPort& AAddress);
    void ConnectWhileTypeAnswers(TztTcpClientConnection& AData, const TztFtpHostPort& AAddress);
    /// The transfer command's 1xx reply, unless it came already.
    void AwaitPreliminaryReply(TDataStep AStep);
    /// ASource from the restart position on through AConnection, which then closes.
    void SendData(TztTcpConnection& AConnection, TztStream& ASource);
    void TakeRefusal();
    bool EndedByEarlyAbort();
    /// AAction (a wait for replies to ABOR) within AbortTimeOut; the control connection closed
    /// when it times out.
    template <typename TAction>
    void WithinAbortTimeOut(TAction AAction);
    /// The transfer's own reply and the reply to ABOR, within AbortTimeOut.
    void AwaitAbortReplies();
    /// After AFailure ended a transfer whose dialogue may be out of step: ABOR and its replies
    /// within AbortTimeOut, else the control connection closed. Nothing for a server's reply.
    void AbandonTransfer(const std::exception_ptr& AFailure);
    void TakeSessionTickets(TztTcpConnection& AConnection);
    void CloseAfterSending(TztTcpConnection& AConnection);
    static TztIntArray PreliminaryCodes(TDataStep AStep);
    TztFtpHostPort RequestPassiveAddress();
    void SendRestart(TDataStep AStep);
    bool PostTransferCommand(const std::string& ACommand, TDataStep AStep);
    /// The one place FTransferPhase changes.
    void EnterTransferPhase(TTransferPhase APhase);
    /// Runs inside the data connection's waits when the control connection has something:
    /// reads that reply, and ends the transfer at once with a negative one.
    void ReadReplyDuringData();
    /// ReadReplyDuringData for a reply that came in one read with the preliminary one.
    void ReadBufferedReply();
    /// Reads the reply of a query asked ahead, if one is awaited.
    void ReadAskedReply();
    /// QueryFileSize, -1 on a refusal or a socket error.
    std::int64_t RemoteSize(const std::string& ARemoteFile);
    void PrepareDataConnection(TztTcpConnection& AConnection,
                               std::unique_ptr<TztNetworkStream> AStream, std::int64_t ATotalBytes);

    TztFtpTransferMode FTransferMode = tmStream;
    TztFtpTransferStructure FTransferStructure = tsFile;
    bool FPassiveMode = false;
    TztFtpTransferType FTransferType = ttBinary;
    std::unique_ptr<TztFtpProxySettings> FProxySettings;
    bool FDataProtection = false;
    std::int32_t FDataPortBegin = 0;
    std::int32_t FDataPortEnd = 0;
    std::string FDataHost;
    bool FExtendedDataCommands = false;
    TztFtpFileNameEncoding FFileNameEncoding = feAutoDetect;
    bool FRawFileNames = false;
    bool FFollowPasvAddress = false;
    bool FCheckActivePeer = true;
    bool FCheckTransferSize = true;
    bool FAwaitQuitReply = true;
    bool FQuerySizeForProgress = true;
    bool FFeaturesOnDemand = false;
    std::int32_t FLowSpeedLimit = 0;
    std::int32_t FLowSpeedTime = 30;
    std::int32_t FAbortTimeOut = 3000;
    std::shared_ptr<TztBackgroundRate> FBackgroundRate;  // while in background mode
    TztNotifyEvent FOnCustomFtpProxy;
    TztDirectoryListingEvent FOnDirectoryListing;

    mutable std::unique_ptr<TztTcpClientConnection> FControlConnection;  // created on first use
    std::unique_ptr<TztStringList> FFeatureList;
    bool FUtf8Supported = false;
    bool FUtf8SwitchOwed = false;  // FEAT listed UTF8 and OPTS UTF8 ON has not gone out yet
    bool FFeaturesOwed = false;    // FeaturesOnDemand: this login's FEAT has not gone out yet
    bool FEpsvRefused = false;     // this session's server refused EPSV over IPv4
    bool FEprtRefused = false;     // and EPRT
    std::unique_ptr<TztHttpProxy> FInternalHttpProxy;  // none until an HTTP CONNECT login
    int FReplyPosition = 0;
    int FReplyStart = 0;                                // first line of the reply awaited last
    std::unique_ptr<TztTcpConnection> FDataConnection;  // only while a transfer runs
    std::int64_t FRestartPosition = 0;
    // The transfer parameters the server has: its defaults after each login, then what it
    // accepted.
    TztFtpTransferMode FServerMode = tmStream;
    TztFtpTransferStructure FServerStructure = tsFile;
    TztFtpTransferType FServerType = ttAscii;
    bool FServerBufferSizeSet = false;      // PBSZ 0 accepted in this security state
    std::optional<bool> FServerProtection;  // the PROT level accepted (P true), if any
    TTransferPhase FTransferPhase = tpIdle;
    // AbortTransfer ran during the current transfer. It may come in any phase, and what the
    // transfer does next depends on both, so it is kept beside the phase, not as one.
    bool FAbortRequested = false;
    bool FTimeAsked = false;  // an MDTM went out whose reply has not been read
    std::optional<TztFtpTimeReply> FAskedTime;
};
