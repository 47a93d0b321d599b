#include "cli/ztCliSession.h"

#include <ratewell/ftp/ztFtp.h>
#include <ratewell/net/ztBandwidthGroup.h>
#include <ratewell/net/ztSocket.h>
#include <ratewell/proxy/ztHttpProxy.h>
#include <ratewell/proxy/ztSocks.h>
#include <ratewell/rtl/ztScopeExit.h>
#include <ratewell/rtl/ztText.h>
#include <ratewell/tls/ztCertificate.h>
#include <ratewell/tls/ztCryptUtils.h>
#include <ratewell/tls/ztSspi.h>
#include "cli/ztCliFtp.h"
#include "cli/ztCliKeys.h"
#include "cli/ztCliListing.h"
#include "cli/ztCliLocalFile.h"
#include "cli/ztCliLocalTree.h"
#include "cli/ztCliMirrorRun.h"
#include "cli/ztCliNetrc.h"
#include "cli/ztCliParallel.h"
#include "cli/ztCliProgress.h"
#include "cli/ztCliRetry.h"
#include "cli/ztCliStop.h"
#include "cli/ztCliTerminal.h"
#include "cli/ztCliTransfer.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iomanip>

namespace {

// Waits without a server's word last this long unless --timeout says otherwise; the
// component's own default suits a window more than a script on a slow link.
constexpr std::int32_t DefaultTimeOut = 60000;
// How long an interrupted transfer's abort may take before every connection is stopped: with
// the ticks of TztTicker an interrupted run ends within a second whatever the server does.
constexpr double HardStopDelay = 0.5;
constexpr const char* AnonymousUser = "anonymous";
constexpr const char* AnonymousPassword = "ratewell@";

}  // namespace

TztCliSession::TztCliSession(const TztCliOptions& AOptions, std::ostream& AErrors,
                             int AOutputDescriptor, int AProgressColumns, bool AErrorsOnTerminal)
    : FOptions(AOptions),
      FErrors(AErrors),
      FOutputDescriptor(AOutputDescriptor),
      FProgressColumns(AProgressColumns),
      FErrorsOnTerminal(AErrorsOnTerminal) {
    // Background mode is the group's, so that the sessions of -j share one rate fairly.
    if (FOptions.LimitTotal > 0 || FOptions.Background) {
        FGroup = std::make_shared<TztBandwidthGroup>(FOptions.LimitTotal);
        FGroup->SetBackground(FOptions.Background);
    }
    FCap = FOptions.LimitTotal > 0 ? FOptions.LimitTotal : FOptions.Limit;
}

TztCliSession::TztCliSession(const TztCliSession& AMain, std::ostream& AErrors,
                             TztParallelDisplay& ADisplay, int ASlot, TztSharedCap& ACap)
    : FOptions(AMain.FOptions),
      FErrors(AErrors),
      FOutputDescriptor(AMain.FOutputDescriptor),
      FProgressColumns(AMain.FProgressColumns),
      FErrorsOnTerminal(AMain.FErrorsOnTerminal),
      FStarted(AMain.FStarted),
      // The run's own session warns, also when these log in beside it, before it has.
      FWarnedInsecure(true),
      FSeveral(true),
      FUserName(AMain.FUserName),
      FPassword(AMain.FPassword),
      FGroup(AMain.FGroup),
      FCap(AMain.FCap),
      FOnDataCapped(AMain.FOnDataCapped),
      FDisplay(&ADisplay),
      FSharedCap(&ACap),
      FSlot(ASlot) {}

TztCliSession::~TztCliSession() = default;

void TztCliSession::MakeFtp() {
    FFtp = std::make_unique<TztCliFtp>(
        FOptions.Limit, FGroup, FOptions.ProxyAuthBasic ? atBasic : atAutoDetect, FOnDataCapped);
}

TztCliExitCode TztCliSession::Run() {
    FStarted = MonotonicSeconds();
    const TztTicker ticker([this] { Tick(); });
    try {
        MakeFtp();
        // Local problems are found before a prompt or the network.
        FSeveral = FOptions.Addresses.size() > 1 || FOptions.LocalFiles.size() > 1;
        if (FOptions.Recursive) {
            CheckLocalFolder();
        }
        if (FOptions.Command == ccPut && !FSeveral && !FOptions.Recursive) {
            (void)OpenUploadFile(FOptions.LocalFile);
        }
        if (FOptions.Command == ccGet && !FSeveral && !FOptions.Recursive &&
            !HasGlob(FOptions.Address.Path)) {
            (void)LocalTargetOf(FOptions, FOptions.Address.Path);
        }
        Configure();
        ResolveCredentials();
        // A tree's sessions of -j log in beside the run's own, from its first command on: the
        // server has taken its connection then, so a limit of connections from one address
        // refuses one of theirs, never the walk's.
        FTreeSessions = FOptions.Recursive ? MirrorSessions(*this) : nullptr;
        FSessionsToStart = FTreeSessions.get();
        ConnectWithRetries();
        if (FTreeSessions) {
            FTreeSessions->StartSessions();  // those the first command did not start
        }
        const TztCliCommandForm* form = CommandFormOf(FOptions);
        TztCliCommandHost& handlers = *this;
        const TztCliExitCode code = form != nullptr ? (handlers.*form->Run)() : ecSuccess;
        FFtp->Close();
        if (ztCliInterruptRequested != 0) {
            FErrors << "ratewell-ftp: interrupted; " << AbortedWhat() << " was aborted\n";
            return ecInterrupted;
        }
        return code;
    } catch (const std::exception& e) {
        FSessionsToStart = nullptr;
        FTreeSessions.reset();  // what the sessions said goes first, then the error
        return Failed(e);
    }
}

void TztCliSession::Connect() {
    FContext.Phase = phConnect;
    FFtp->Open();
    FContext.Phase = phCommand;
}

// A 421 at the greeting or at login is a busy server, as it is in a transfer: --retry covers
// the first login too.
void TztCliSession::ConnectWithRetries() {
    RunRetried(*this, FOptions.Retries, FOptions.RetryDelay, [this](bool ARetry) {
        if (!ARetry) {
            Connect();  // a retry has connected again
        }
    });
}

// A connection that broke may fail its QUIT too; the new one is what matters.
void TztCliSession::Reconnect() {
    try {
        FFtp->Close();
    } catch (const EztSocketError&) {
    } catch (const EztSSPIError&) {
    }
    Connect();
}

TztCliExitCode TztCliSession::Failed(const std::exception& AError) {
    FinishProgress(false);
    if (ztCliInterruptRequested != 0) {
        FErrors << "ratewell-ftp: interrupted; " << AbortedWhat()
                << " was aborted: " << Shown(DescribeError(AError)) << "\n";
        return ecInterrupted;
    }
    if (FTimeLimitReached) {
        FErrors << "ratewell-ftp: stopped after --max-time " << *FOptions.MaxTime / 1000.0
                << " s: " << Shown(DescribeError(AError)) << "\n";
        return ecTimeLimit;
    }
    const TztCliExitCode code = ExitCodeFor(AError, FContext);
    std::string what;
    switch (code) {
        case ecConnection: {
            const std::string& host = FOptions.Address.Host;
            what = "connection to " +
                   (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                   std::to_string(FOptions.Address.Port) + " failed";
            break;
        }
        case ecLogin:
            what = "login refused";
            break;
        case ecTlsVerify:
            what = "the server's certificate failed verification";
            break;
        case ecTls:
            what = "TLS failed";
            break;
        case ecProxy:
            what = "proxy failed";
            break;
        case ecTransfer: {
            const TztCliCommandForm* form = CommandFormOf(FOptions);
            what = form != nullptr ? form->Failure : "";
            break;
        }
        default:
            break;
    }
    // An entry in the way is named itself: what lies below it is not reported.
    const auto* inTheWay = dynamic_cast<const EztEntryInTheWay*>(&AError);
    const std::string& named = inTheWay != nullptr ? inTheWay->Path() : FCurrentItem;
    const std::string item = named.empty() ? "" : EscapedForDisplay(named) + ": ";
    FErrors << "ratewell-ftp: " << item << (what.empty() ? what : what + ": ")
            << Shown(DescribeError(AError)) << "\n";
    return code;
}

namespace {

// The lower of the two caps that are set; 0 when neither is.
std::int64_t TightestCap(std::int64_t AOwn, std::int64_t ATotal) {
    if (AOwn > 0 && ATotal > 0) {
        return std::min(AOwn, ATotal);
    }
    return std::max<std::int64_t>(AOwn, ATotal);
}

}  // namespace

void TztCliSession::Configure() {
    TztFtp& ftp = *FFtp;
    ftp.SetServer(FOptions.Address.Host);
    ftp.SetPort(FOptions.Address.Port);
    // Waits dispatch messages, so that the ticker's timer runs inside them.
    ftp.SetDisableGuiProcessing(false);
    ftp.SetLowSpeedLimit(FOptions.SpeedLimit);
    ftp.SetLowSpeedTime(FOptions.SpeedTime);
    ftp.SetTimeOut(FOptions.TimeOut.value_or(DefaultTimeOut));
    if (FOptions.ConnectTimeOut) {
        ftp.SetConnectTimeOut(*FOptions.ConnectTimeOut);
    }
    if (FOptions.BatchSize) {
        ftp.SetBatchSize(*FOptions.BatchSize);  // asked for: every connection's
    }
    ApplyCap();
    // An IPv6 address in the address needs IPv6 whether or not -6 was given.
    ftp.SetUseIpV6(FOptions.IpV6 || FOptions.Address.Host.find(':') != std::string::npos);
    ConfigureTls();
    // After the TLS mode, whose setter turns passive mode and data protection on.
    ftp.SetPassiveMode(!FOptions.Active);
    ftp.SetExtendedDataCommands(FOptions.Extended);
    if (FOptions.DataPorts) {
        ftp.SetDataPortBegin(FOptions.DataPorts->First);
        ftp.SetDataPortEnd(FOptions.DataPorts->Last);
    }
    ftp.SetDataHost(FOptions.DataHost);
    ftp.SetFollowPasvAddress(FOptions.FollowPasvAddress);
    // Names go to the server as its own bytes: a listed name as listed, a typed one made into
    // the session's bytes (ServerFileName) where it is used.
    ftp.SetRawFileNames(true);
    ftp.SetAwaitQuitReply(false);                  // the run's work is done when QUIT goes out
    ftp.SetQuerySizeForProgress(ShowsProgress());  // a total nobody sees costs a SIZE a file
    ftp.SetFeaturesOnDemand(true);  // a transfer of an ASCII name never needs FEAT's round trip
    ftp.SetFileNameEncoding(FOptions.Utf8 == ucOn    ? feUseUtf8
                            : FOptions.Utf8 == ucOff ? feUseCharSet
                                                     : feAutoDetect);
    if (!FOptions.CharSet.empty()) {
        ftp.SetCharSet(FOptions.CharSet);
    }
    ConfigureProxies();
    ftp.SetOnSendCommand(
        [this](TztObject*, const std::string& ACommand) { SendCommandSeen(ACommand); });
    if (FOptions.Verbose) {
        // The list holds every line since the command went out, preliminary replies included,
        // so only the lines not shown yet are shown.
        ftp.SetOnReceiveResponse([this](TztObject*, TztStringList& ALines) {
            if (ALines.Count() < FRepliesShown) {
                FRepliesShown = 0;
            }
            for (; FRepliesShown < ALines.Count(); ++FRepliesShown) {
                FErrors << "< " << Shown(ALines[FRepliesShown]) << "\n";
            }
            FErrors.flush();
        });
    }
    ftp.SetOnProgress([this](TztObject*, std::int64_t ABytes, std::int64_t ATotal) {
        ReportProgress(ABytes, ATotal);
    });
}

void TztCliSession::ConfigureTls() {
    TztFtp& ftp = *FFtp;
    TztClientTlsMode mode = ctNone;
    if (FOptions.Address.ImplicitTls || FOptions.Tls == tcImplicit) {
        mode = ctImplicit;
    } else if (FOptions.Tls == tcExplicit) {
        mode = ctExplicit;
    } else if (FOptions.Tls == tcAuto) {
        mode = ctAutomatic;
    }
    if (mode == ctNone) {
        return;
    }
    ftp.SetUseTLS(mode);
    // TLS 1.2 and 1.3 only; a server that pins an old cipher list (vsftpd's default) still
    // meets the client in 1.3.
    ftp.SetTLSFlags(TztTlsFlags{tfUseTLS12, tfUseTLS13});
    ftp.SetDataProtection(FOptions.ProtectData.value_or(true));
    // The roots are the process's: the run's own session has added them for those of -j.
    if (!FOptions.CaFile.empty() && FDisplay == nullptr) {
        TrustCaFile(FOptions.CaFile);
    }
    ftp.SetOnVerifyServer(
        [this](TztObject*, TztCertificate*, const std::string& AStatusText, int, bool& AVerified) {
            if (AVerified) {
                return;
            }
            FContext.VerifyFailed = !FOptions.Insecure;
            if (FOptions.Insecure) {
                AVerified = true;
                if (!FWarnedInsecure) {
                    FWarnedInsecure = true;
                    Warn("the server's certificate failed verification (" + AStatusText +
                         "); going on because of --insecure");
                }
            }
        });
    if (!FOptions.ClientCert.empty()) {
        try {
            FClientCertificate =
                TztCertificate::LoadFromFile(FOptions.ClientCert, {}, FOptions.ClientKey);
        } catch (const EztCryptError& e) {
            throw EztCliError("--client-cert: " + DescribeError(e), ecLocalFile);
        }
        ftp.SetOnGetCertificate(
            [this](TztObject*, TztCertificate*& ACertificate, TztCertificateList&, bool& AHandled) {
                ACertificate = FClientCertificate.get();
                AHandled = true;
            });
    }
}

void TztCliSession::ConfigureProxies() {
    TztFtp& ftp = *FFtp;
    if (FOptions.SocksKind != pkNone) {
        TztFirewallSettings& firewall = ftp.FirewallSettings();
        firewall.SetFirewallType(FOptions.SocksKind == pkSocks4    ? ftSocks4
                                 : FOptions.SocksKind == pkSocks4a ? ftSocks4a
                                                                   : ftSocks5);
        firewall.SetServer(FOptions.Socks.Host);
        firewall.SetPort(FOptions.Socks.Port);
        firewall.SetUserName(FOptions.Socks.UserName);
        firewall.SetPassword(FOptions.Socks.Password);
        // SOCKS 4 carries addresses only; 4a and 5 let the firewall resolve the name.
        firewall.SetNeedResolveIP(FOptions.SocksKind != pkSocks4);
        FContext.ThroughProxy = true;
    }
    const std::optional<TztEndpoint>& proxy =
        FOptions.HttpProxy ? FOptions.HttpProxy : FOptions.FtpProxy;
    if (proxy) {
        TztFtpProxySettings settings;
        settings.SetProxyType(FOptions.HttpProxy ? ptHttpConnect : FtpProxyTypeOf(proxy->Scheme));
        settings.SetServer(proxy->Host);
        settings.SetPort(proxy->Port);
        settings.SetUserName(proxy->UserName);
        settings.SetPassword(proxy->Password);
        ftp.SetProxySettings(settings);
        FContext.ThroughProxy = true;
    }
}

void TztCliSession::ResolveCredentials() {
    const TztFtpUrl& address = FOptions.Address;
    FUserName = address.UserName;
    FPassword = address.Password;
    bool hasPassword = address.HasPassword;
    std::optional<TztNetrcEntry> entry;
    if (!hasPassword && !FOptions.NoNetrc) {
        const std::string netrc = NetrcFileName();
        std::error_code error;
        if (!netrc.empty() && std::filesystem::is_regular_file(netrc, error)) {
            entry = FindNetrcEntry(ReadLocalFile(netrc), address.Host, FUserName);
        }
    }
    if (entry && !entry->Login.empty()) {
        FUserName = entry->Login;
        if (entry->HasPassword) {
            FPassword = entry->Password;
            hasPassword = true;
        }
    }
    if (FUserName.empty()) {
        FUserName = AnonymousUser;
        if (!hasPassword) {
            FPassword = AnonymousPassword;
        }
    } else if (!hasPassword) {
        const std::optional<std::string> typed =
            ReadPassword("Password for " + FUserName + "@" + address.Host + ": ");
        FPassword = typed.value_or(std::string());
    }
    FFtp->SetUserName(FUserName);
    FFtp->SetPassword(FPassword);
}

TztCliExitCode TztCliSession::RunList() {
    ShowRemoteListing(*this, FOutputDescriptor);
    return ecSuccess;
}

bool TztCliSession::Attempt(const std::string& AItem, TztCliTally& ATally,
                            const std::function<void()>& AMove) {
    if (ztCliInterruptRequested != 0 || FTimeLimitReached) {
        return false;
    }
    FCurrentItem = FSeveral ? AItem : std::string();
    try {
        AMove();
        FCurrentItem.clear();
        return true;
    } catch (const std::exception& e) {
        if (ztCliInterruptRequested != 0 || FTimeLimitReached) {
            FCurrentItem.clear();
            throw;
        }
        CountFailure(AItem, e, ATally);
        return false;
    }
}

void TztCliSession::CountFailure(const std::string& AItem, const std::exception& AError,
                                 TztCliTally& ATally) {
    FCurrentItem = FSeveral ? AItem : std::string();
    const TztCliExitCode code = Failed(AError);
    FCurrentItem.clear();
    ++ATally.Failures;
    if (ATally.FirstFailure == ecSuccess) {
        ATally.FirstFailure = code;
    }
}

TztCliExitCode TztCliSession::Summarize(const TztCliTally& ATally) {
    if (FSeveral && !FOptions.Quiet) {
        FErrors << "ratewell-ftp: " << (FOptions.DryRun ? "would move " : "") << ATally.Files
                << (ATally.Files == 1 ? " file, " : " files, ") << ATally.Bytes << " bytes, ";
        if (FOptions.Delete) {
            FErrors << (FOptions.DryRun ? "would delete " : "") << ATally.Deleted
                    << (FOptions.DryRun ? ", " : " deleted, ");
        }
        FErrors << ATally.Failures << (ATally.Failures == 1 ? " failure" : " failures");
        if (FOptions.Recursive) {
            const double seconds = MonotonicSeconds() - FStarted;
            FErrors << ", " << std::fixed << std::setprecision(1) << seconds << " s";
        }
        FErrors << "\n";
    }
    return ATally.FirstFailure;
}

// A recursive run names each file in its messages, as a run of several files does.
TztCliExitCode TztCliSession::RunMirror() {
    FSeveral = true;
    return Summarize(::RunMirror(*this, FOutputDescriptor, std::move(FTreeSessions)));
}

void TztCliSession::ListTreeFolder(
    const std::string& APath,
    const std::function<void(const TztFtpFileInfo&, const std::string&)>& AOnEntry) {
    FWalking = true;
    const TztScopeExit walked([this] { FWalking = false; });
    ReportEntriesTo(*FFtp, APath, lcAutomatic, AOnEntry);
}

// put -r reads a folder; get -r writes into one, or makes it.
void TztCliSession::CheckLocalFolder() const {
    const std::string& folder = FOptions.LocalFolder;
    std::error_code error;
    const bool exists = std::filesystem::exists(folder, error);
    if (FOptions.Command == ccPut ? !std::filesystem::is_directory(folder, error)
                                  : exists && !std::filesystem::is_directory(folder, error)) {
        throw EztCliError("\"" + folder + "\" is no folder", ecLocalFile);
    }
}

TztCliExitCode TztCliSession::RunGet() {
    TztCliTally tally;
    std::vector<TztCliJob> jobs;
    std::vector<std::string> locals;  // what each job's local name comes from
    for (const TztFtpUrl& address : FOptions.Addresses) {
        TztRemoteFiles files;
        if (!Attempt(address.Path, tally, [&] {
                files = RemoteFiles(*this, address.Path);
                FSeveral = FSeveral || files.Files.size() > 1;
            })) {
            continue;
        }
        for (const TztRemoteFile& file : files.Files) {
            locals.push_back(file.Local);
            jobs.push_back(GetJob(files, file));
        }
    }
    // Two remote files never become one local file: neither is fetched. -o takes one file.
    if (!FOptions.HasOutput) {
        for (const std::string& name : DropCollidedJobs(jobs, locals)) {
            CountFailure(name, EztCliError(CollisionReason, ecLocalFile), tally);
        }
    }
    RunJobs(*this, std::move(jobs), tally);
    return Summarize(tally);
}

std::int64_t TztCliSession::DownloadTo(const std::string& ARemote, const TztLocalTree* ATree,
                                       const std::string& ALocalName, TztLocalFileMode AMode,
                                       std::optional<std::int64_t> AListedSize) {
    std::unique_ptr<TztStream> destination;
    bool created = false;  // this run made the file: it is removed again when nothing arrived
    if (ALocalName.empty()) {
        destination = std::make_unique<TztDescriptorStream>(FOutputDescriptor);
    } else if (ATree != nullptr) {
        destination = ATree->OpenDownload(ALocalName, AMode, created);
    } else {
        std::error_code error;
        created = !std::filesystem::exists(ALocalName, error);
        destination = OpenDownloadFile(ALocalName, AMode);
    }
    {
        const TztScopeFailure removeEmptyFile([&] {
            if (!created || destination->Size() != 0) {
                return;
            }
            destination.reset();
            if (ATree == nullptr) {
                std::error_code error;
                std::filesystem::remove(ALocalName, error);
                return;
            }
            try {
                ATree->Remove(ALocalName, false);
            } catch (const EztCliError&) {  // the failure that brought us here is the one shown
            }
        });
        // The stream stays at the end of what arrived: a retry resumes from there (REST).
        TztResumeState resume;
        Transfer([&](bool) {
            DownloadAttempt(
                *FFtp, ARemote, *destination, resume, ALocalName.empty(),
                [this](const std::string& AText) {
                    Warn((FCurrentItem.empty() ? "" : FCurrentItem + ": ") + AText);
                },
                AListedSize);
        });
    }
    FinishProgress();
    return ALocalName.empty() ? 0 : destination->Size();
}

TztCliExitCode TztCliSession::RunPut() {
    TztCliTally tally;
    RunJobs(*this, PutJobs(FOptions), tally);
    return Summarize(tally);
}

// The run's own connection sat idle while the sessions moved the files, which a server may
// have ended it for ("421 Timeout", or a reset): a NOOP shows whether it still serves, and a
// new connection takes its place for what follows when it does not. The files have moved
// either way: a connection that cannot be made again is a warning, and what needs it fails.
void TztCliSession::EnsureConnectionAfterIdle() {
    try {
        FFtp->SendNoop();
        return;
    } catch (const EztSocketError&) {
    } catch (const EztSSPIError&) {
    }
    try {
        Reconnect();
    } catch (const std::exception& e) {
        if (ztCliInterruptRequested != 0 || FTimeLimitReached) {
            throw;
        }
        Warn(
            "the run's connection ended while the sessions of -j ran and could not be made "
            "again: " +
            DescribeError(e));
    }
}

const TztCliOptions& TztCliSession::Options() const {
    return FOptions;
}

TztFtp& TztCliSession::Ftp() {
    return *FFtp;
}

std::ostream& TztCliSession::Errors() {
    return FErrors;
}

int TztCliSession::ProgressColumns() const {
    return FProgressColumns;
}

std::int64_t TztCliSession::Cap() const {
    return FCap;
}

void TztCliSession::ResumeAfterSessions(std::int64_t ACap, bool ATimeLimitReached) {
    FTimeLimitReached = FTimeLimitReached || ATimeLimitReached;
    ChangeCap(ACap);
}

TztWorkerEnd TztCliSession::RunSession(std::ostream& AErrors, TztParallelDisplay& ADisplay,
                                       int ASlot, TztSharedCap& ACap,
                                       const std::function<void(TztCliJobSession&)>& AWork) {
    TztCliSession session(*this, AErrors, ADisplay, ASlot, ACap);
    std::exception_ptr end = session.RunWorker(AWork);
    return {std::move(end), session.FTimeLimitReached};
}

std::exception_ptr TztCliSession::RunWorker(const std::function<void(TztCliJobSession&)>& AWork) {
    const TztTicker ticker([this] { Tick(); });
    try {
        MakeFtp();
        Configure();
        FFtp->SetUserName(FUserName);
        FFtp->SetPassword(FPassword);
        FContext.Phase = phConnect;
        FFtp->Open();
        FContext.Phase = phCommand;
    } catch (const std::exception& e) {
        // The jobs go to the sessions that could log in (or to the run's own).
        if (Stopping()) {
            return std::current_exception();
        }
        Warn("a session of -j could not log in: " + DescribeError(e));
        return nullptr;
    }
    std::exception_ptr end;
    try {
        AWork(*this);
    } catch (...) {  // an interrupt or --max-time: the run ends
        end = std::current_exception();
    }
    try {
        FFtp->Close();
    } catch (const std::exception&) {  // the files have moved; a failing QUIT changes nothing
    }
    return end;
}

std::int64_t TztCliSession::UploadFrom(TztStream& ASource, const std::string& ARemote,
                                       bool AResume) {
    Transfer([&](bool ARetry) {
        if (AResume || ARetry) {
            FFtp->ResumeUpload(ASource, ARemote);
        } else {
            FFtp->Upload(ASource, ARemote);
        }
    });
    FinishProgress();
    return ASource.Size();
}

// An interrupt or --max-time ends the retries as it ends a transfer.
void TztCliSession::Transfer(const std::function<void(bool)>& AMove) {
    RunRetried(*this, FOptions.Retries, FOptions.RetryDelay, [&](bool ARetry) {
        const TztTransferMark mark;
        // The rate keys work while the progress bar shows what they do.
        // One reader a process: the sessions of -j show no bar and take no keys.
        TztKeyReader keys(FProgressColumns > 0 && FDisplay == nullptr ? STDIN_FILENO : -1);
        FKeys = keys.Active() ? &keys : nullptr;
        const TztScopeExit forgetKeys([this] { FKeys = nullptr; });
        AMove(ARetry);
    });
}

const TztFailureContext& TztCliSession::FailureContext() const {
    return FContext;
}

bool TztCliSession::Stopping() const {
    return ztCliInterruptRequested != 0 || FTimeLimitReached;
}

void TztCliSession::NoteRetry(const std::exception& AError, int ARetry, double ADelay) {
    if (FDisplay == nullptr) {
        FinishProgress();  // the bar's line; the display of -j counts the file once, at its end
    }
    if (!FOptions.Quiet) {
        const std::string item = FCurrentItem.empty() ? "" : EscapedForDisplay(FCurrentItem) + ": ";
        FErrors << "ratewell-ftp: " << item << Shown(DescribeError(AError)) << "; retry " << ARetry
                << " of " << FOptions.Retries << " in " << ADelay << " s\n";
        FErrors.flush();
    }
}

void TztCliSession::FinishProgress(bool ASucceeded) {
    if (FDisplay != nullptr) {
        FDisplay->Done(FSlot, ASucceeded);
    }
    if (FProgress) {
        FProgress->Finish();
        FProgress.reset();
    }
}

std::string TztCliSession::ManagedPath() {
    // A folder may be named with a trailing "/"; the servers want its name without one.
    std::string path = FOptions.Address.Path;
    if (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return FFtp->ServerFileName(path);
}

TztCliExitCode TztCliSession::RunDelete() {
    FFtp->DeleteFile(ManagedPath());
    return ecSuccess;
}

TztCliExitCode TztCliSession::RunMakeDirectory() {
    FFtp->MakeDirectory(ManagedPath());
    return ecSuccess;
}

TztCliExitCode TztCliSession::RunRemoveDirectory() {
    FFtp->RemoveDirectory(ManagedPath());
    return ecSuccess;
}

TztCliExitCode TztCliSession::RunRename() {
    const std::string path = ManagedPath();
    FFtp->Rename(path, FFtp->ServerFileName(FOptions.NewPath));
    return ecSuccess;
}

void TztCliSession::SendCommandSeen(const std::string& ACommand) {
    NoteCommandSent(FContext, ACommand);
    if (FSessionsToStart != nullptr) {
        std::exchange(FSessionsToStart, nullptr)->StartSessions();
    }
    if (FOptions.Verbose) {
        FRepliesShown = 0;
        std::string line = MaskCommand(ACommand);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        FErrors << "> " << Shown(line) << "\n";
        FErrors.flush();
    }
}

void TztCliSession::ReportProgress(std::int64_t ABytes, std::int64_t ATotal) {
    if (ztCliInterruptRequested != 0) {
        AbortOnInterrupt();
        return;
    }
    if (!ShowsProgress() || FWalking) {
        return;
    }
    if (FDisplay != nullptr) {
        if (FOptions.Background) {
            FDisplay->SetCap(FGroup->CurrentBitsPerSec(), true);
        }
        FDisplay->Update(FSlot, FCurrentItem, ABytes, ATotal);
        return;
    }
    if (!FProgress) {
        FProgress = std::make_unique<TztProgressBar>(FErrors, MonotonicSeconds, FProgressColumns);
        FProgress->SetCap(ShownCap(), FOptions.Background);
    }
    if (FOptions.Background) {
        FProgress->SetCap(FGroup->CurrentBitsPerSec(), true);  // the rate it has found
    }
    FProgress->Update(ABytes, ATotal);
}

bool TztCliSession::ShowsProgress() const {
    return FProgressColumns > 0 && !FOptions.Quiet && FOptions.Command != ccList;
}

void TztCliSession::Warn(const std::string& AText) {
    if (!FOptions.Quiet) {
        FErrors << "ratewell-ftp: warning: " << Shown(AText) << "\n";
        FErrors.flush();
    }
}

const char* TztCliSession::AbortedWhat() const {
    const TztCliCommandForm* form = CommandFormOf(FOptions);
    return form != nullptr ? form->Aborted : "the transfer";
}

std::string TztCliSession::Shown(const std::string& AText) const {
    return FErrorsOnTerminal ? EscapedForDisplay(AText) : AText;
}

void TztCliSession::Tick() {
    if (!FFtp) {
        return;
    }
    const double now = MonotonicSeconds();
    if (ztCliInterruptRequested != 0) {
        if (FInterruptSeen < 0) {
            FInterruptSeen = now;
        }
        AbortOnInterrupt();
        if (now - FInterruptSeen >= HardStopDelay) {
            StopConnections();
        }
    }
    if (FOptions.MaxTime && now - FStarted >= *FOptions.MaxTime / 1000.0) {
        FTimeLimitReached = true;
    }
    // Again at every tick: a connection opened after a stop starts without its abort.
    if (FTimeLimitReached) {
        StopConnections();
    }
    if (FKeys != nullptr && ztCliInterruptRequested == 0) {
        for (const char key : FKeys->ReadKeys()) {
            ChangeCap(CapAfterKey(key, FCap, FProgress ? FProgress->Rate() : 0));
        }
    }
    if (FSharedCap != nullptr && ztCliInterruptRequested == 0) {
        // Without a cap "-" halves what moves under the keys' cap: the run's total rate for
        // --limit-total, else a transfer's.
        ChangeCap(FSharedCap->Poll(FDisplay->MeasuredRate(FOptions.LimitTotal <= 0)));
    }
}

// The keys change the common cap of --limit-total where there is one, else the cap of each
// transfer; the batch follows the cap, so that pauses stay short at a low cap and system calls
// few at a high one.
void TztCliSession::ChangeCap(std::int64_t ACap) {
    if (ACap == FCap) {
        return;
    }
    FCap = ACap;
    ApplyCap();
    if (FSharedCap != nullptr) {
        FDisplay->SetCap(ACap);
    }
}

// The cap in force on the data connections, the group and the bar; the batch follows it.
void TztCliSession::ApplyCap() {
    const bool common = FOptions.LimitTotal > 0;
    const std::int64_t own = common ? FOptions.Limit : FCap;
    const std::int32_t batch = FOptions.BatchSize.value_or(
        ChooseBatchSize(TightestCap(own, common ? FCap : 0), FOptions.Background));
    FFtp->SetDataCap(own, batch);
    if (common) {
        FGroup->SetBitsPerSec(FCap);
    }
    if (FProgress) {
        FProgress->SetCap(ShownCap(), FOptions.Background);
    }
}

std::int64_t TztCliSession::ShownCap() const {
    return FCap > 0 || FKeys != nullptr ? FCap : -1;
}

// Runs inside a wait of the transfer. ABOR that cannot be sent is no error of the run's: the
// data connection is aborted all the same, and the wait's own error follows.
void TztCliSession::AbortOnInterrupt() {
    if (FAbortSent || !FFtp->InTransfer()) {
        return;
    }
    FAbortSent = true;
    try {
        FFtp->AbortTransfer();
    } catch (const EztSocketError&) {
    } catch (const EztSSPIError&) {
    }
}

void TztCliSession::StopConnections() {
    AbortOnInterrupt();
    FFtp->GetConnection().Abort();
}
