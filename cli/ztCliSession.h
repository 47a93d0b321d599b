// ztCliSession: one run of ratewell-ftp: the connection (a TztCliFtp configured from the
// command line), the login's credentials (address, ~/.netrc, prompt), the dispatch of the
// command to its handler, the progress bar and the cap of its transfers, and the exit code
// and the one error line a failure ends with. The parallel run, the mirror run and the retry
// loop drive the session through their interfaces (TztMirrorHost, TztRetryingSession), and the
// table of commands names its handlers (TztCliCommandHost).
#pragma once

#include "cli/ztCliCommands.h"
#include "cli/ztCliFailure.h"
#include "cli/ztCliLocalFile.h"
#include "cli/ztCliMirrorRun.h"
#include "cli/ztCliOptions.h"
#include "cli/ztCliParallel.h"
#include "cli/ztCliRetry.h"
#include "cli/ztCliValues.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

class TztBandwidthGroup;
class TztCertificate;
class TztCliFtp;
class TztFtpFileInfo;
class TztKeyReader;
class TztLocalTree;
class TztParallelDisplay;
class TztProgressBar;
class TztSharedCap;
class TztStream;

class TztCliSession : private TztCliCommandHost, private TztMirrorHost, private TztRetryingSession {
public:
    /// AOutputDescriptor receives listings and "-o -" downloads, AErrors warnings, the dialogue of
    /// --verbose and the error line; AProgressColumns > 0 draws a progress bar that wide on
    /// AErrors. With AErrorsOnTerminal the server's text on AErrors shows its control characters
    /// escaped, as listings do when AOutputDescriptor is a terminal.
    TztCliSession(const TztCliOptions& AOptions, std::ostream& AErrors, int AOutputDescriptor,
                  int AProgressColumns, bool AErrorsOnTerminal = false);
    ~TztCliSession();
    TztCliSession(const TztCliSession&) = delete;
    TztCliSession& operator=(const TztCliSession&) = delete;

    /// Connects, logs in, runs the command and closes; returns the exit code, after writing
    /// the error line for a failure.
    TztCliExitCode Run();

    /// Sees the bandwidth group each data connection joins (none: nullptr), on the thread of
    /// its session, as soon as the connection carries data.
    void SetOnDataCapped(std::function<void(const std::shared_ptr<TztBandwidthGroup>&)> AValue) {
        FOnDataCapped = std::move(AValue);
    }

private:
    /// A session of -j: the login, caps and display of AMain, its messages into AErrors, the
    /// keys' cap ACap.
    TztCliSession(const TztCliSession& AMain, std::ostream& AErrors, TztParallelDisplay& ADisplay,
                  int ASlot, TztSharedCap& ACap);
    /// The error line for AError; returns the exit code.
    TztCliExitCode Failed(const std::exception& AError);

    // The connection and the login.

    /// The FTP component with the run's caps.
    void MakeFtp();
    /// The component set up from the options: server, time-outs, caps, TLS, proxies, events.
    void Configure();
    /// The TLS mode, its checks of the server's certificate and the client's certificate.
    void ConfigureTls();
    /// The SOCKS firewall and the HTTP or FTP proxy.
    void ConfigureProxies();
    /// The login's user and password: the address's, ~/.netrc's, anonymous, or typed.
    void ResolveCredentials();
    /// Opens the connection and logs in, noting the phase a failure belongs to.
    void Connect();
    /// Connect, tried again as a transfer is (--retry) after a failure that may pass.
    void ConnectWithRetries();
    /// Closes what is left of a broken connection and connects again.
    void Reconnect() override;
    /// Notes the phase ACommand begins, and shows it for --verbose (secrets masked).
    void SendCommandSeen(const std::string& ACommand);

    // The command handlers, which the table of commands names.

    /// ls: the listing of the address.
    TztCliExitCode RunList() override;
    /// get of the files the addresses name (not -r).
    TztCliExitCode RunGet() override;
    /// put of the local files (not -r).
    TztCliExitCode RunPut() override;
    /// -r: the local folder is one (put), or is none or missing (get); EztCliError otherwise.
    void CheckLocalFolder() const;
    /// get -r and put -r: the target tree made like the source tree, folder by folder.
    TztCliExitCode RunMirror() override;
    TztCliExitCode RunDelete() override;
    TztCliExitCode RunMakeDirectory() override;
    TztCliExitCode RunRemoveDirectory() override;
    TztCliExitCode RunRename() override;
    /// The address's path as rm, mkdir, rmdir and mv send it.
    std::string ManagedPath();
    /// The summary line of a run of several files (with the deletions and the time of a
    /// mirror); the first failure's code.
    TztCliExitCode Summarize(const TztCliTally& ATally);

    // What a job, the parallel run and the mirror run use (TztMirrorHost).

    /// The run's options.
    const TztCliOptions& Options() const override;
    /// The session's FTP component.
    TztFtp& Ftp() override;
    /// Writes the warning AText unless -q.
    void Warn(const std::string& AText) override;
    /// Runs AMove for AItem; a failure is reported and counted in ATally, and the run goes
    /// on unless an interrupt or --max-time ends it. True when AMove succeeded.
    bool Attempt(const std::string& AItem, TztCliTally& ATally,
                 const std::function<void()>& AMove) override;
    /// Reports AError as the failure of AItem and counts it in ATally.
    void CountFailure(const std::string& AItem, const std::exception& AError,
                      TztCliTally& ATally) override;
    /// Downloads ARemote into the file ALocalName of ATree opened by AMode, or without a tree
    /// into ALocalName as it is named (standard output when empty); a file this download made
    /// is removed again when nothing arrived. Returns its bytes.
    std::int64_t DownloadTo(const std::string& ARemote, const TztLocalTree* ATree,
                            const std::string& ALocalName, TztLocalFileMode AMode,
                            std::optional<std::int64_t> AListedSize) override;
    /// Uploads ASource to ARemote, resuming with AResume; returns its bytes.
    std::int64_t UploadFrom(TztStream& ASource, const std::string& ARemote, bool AResume) override;
    /// Runs a session of -j beside this one on the calling thread (RunWorker).
    TztWorkerEnd RunSession(std::ostream& AErrors, TztParallelDisplay& ADisplay, int ASlot,
                            TztSharedCap& ACap,
                            const std::function<void(TztCliJobSession&)>& AWork) override;
    /// A session of -j: logs in, runs AWork and closes. Returns what ended it early: an
    /// interrupt or --max-time (nullptr otherwise).
    std::exception_ptr RunWorker(const std::function<void(TztCliJobSession&)>& AWork);
    /// The session's standard error.
    std::ostream& Errors() override;
    /// The width of the progress bar (0: none).
    int ProgressColumns() const override;
    /// The cap the rate keys change (0: none).
    std::int64_t Cap() const override;
    /// Takes ACap, and the end of --max-time that a session of -j reached.
    void ResumeAfterSessions(std::int64_t ACap, bool ATimeLimitReached) override;
    /// Connects again when the run's own connection did not outlast the wait for the sessions.
    void EnsureConnectionAfterIdle() override;
    /// Lists APath with ReportEntriesTo for a walk: no progress bar for it.
    void ListTreeFolder(
        const std::string& APath,
        const std::function<void(const TztFtpFileInfo&, const std::string&)>& AOnEntry) override;

    // What the retry loop uses (TztRetryingSession).

    /// Runs AMove (its argument: this attempt resumes an earlier one) as a transfer, again on a
    /// new connection after a failure that --retry covers, as often as it allows.
    void Transfer(const std::function<void(bool)>& AMove);
    /// The context this session's failures are judged in.
    const TztFailureContext& FailureContext() const override;
    /// An interrupt or the end of --max-time has ended the run.
    bool Stopping() const override;
    /// Ends the progress line (not the display of -j) and, without -q, notes the retry.
    void NoteRetry(const std::exception& AError, int ARetry, double ADelay) override;

    // The progress, the cap and the stops.

    /// Ends the progress of a transfer; ASucceeded counts its file in the display of -j.
    void FinishProgress(bool ASucceeded = true);
    /// Draws the progress of the running transfer (ABytes of ATotal), or aborts it after an
    /// interrupt.
    void ReportProgress(std::int64_t ABytes, std::int64_t ATotal);
    /// Whether a progress line or display is drawn: not for -q, ls, or without a terminal.
    bool ShowsProgress() const;
    /// What an interrupt aborts: "the listing" or "the transfer".
    const char* AbortedWhat() const;
    /// AText as AErrors may show it.
    std::string Shown(const std::string& AText) const;
    /// Runs inside every wait: carries out an interrupt or the end of --max-time.
    void Tick();
    /// Puts FCap in force on the data connections (the running one's too), the group and the
    /// bar, with the batch that follows it.
    void ApplyCap();
    /// Puts ACap (0: none) in force for the running transfer and those after it.
    void ChangeCap(std::int64_t ACap);
    /// The cap the progress line shows: -1 (none shown) without a cap unless the keys work.
    std::int64_t ShownCap() const;
    /// Aborts the running transfer once, after an interrupt.
    void AbortOnInterrupt();
    /// Aborts the transfer and the control connection: every wait ends at once.
    void StopConnections();

    const TztCliOptions& FOptions;
    std::ostream& FErrors;
    int FOutputDescriptor;
    int FProgressColumns;
    bool FErrorsOnTerminal;
    TztFailureContext FContext;
    double FStarted = 0;         // when the run began, in monotonic seconds
    double FInterruptSeen = -1;  // when a tick first saw the interrupt; -1: not yet
    bool FTimeLimitReached = false;
    bool FWarnedInsecure = false;
    TztParallelRun* FSessionsToStart = nullptr;  // a tree's sessions of -j, at the first command
    bool FAbortSent = false;
    bool FWalking = false;     // a tree's folder is being listed: no progress bar for it
    bool FSeveral = false;     // get or put of more than one file: failures name their file
    std::string FCurrentItem;  // the file a failure of a run of several belongs to
    int FRepliesShown = 0;     // lines of the current reply list written by --verbose
    std::string FUserName;
    std::string FPassword;
    std::unique_ptr<TztCertificate> FClientCertificate;
    // --limit-total or --background, shared by every session
    std::shared_ptr<TztBandwidthGroup> FGroup;
    std::int64_t FCap = 0;          // what the rate keys change: 0 none
    TztKeyReader* FKeys = nullptr;  // while a transfer on a terminal runs
    std::function<void(const std::shared_ptr<TztBandwidthGroup>&)> FOnDataCapped;
    TztParallelDisplay* FDisplay = nullptr;  // sessions of -j only
    TztSharedCap* FSharedCap = nullptr;      // sessions of -j only: the keys' common cap
    int FSlot = 0;                           // the session's line in the display
    std::unique_ptr<TztCliFtp> FFtp;
    std::unique_ptr<TztProgressBar> FProgress;  // only while a transfer runs
    // A tree's sessions of -j from before the login until its mirror run takes them; last, so
    // that they end before what they use.
    std::unique_ptr<TztParallelRun> FTreeSessions;
};
