// ztCliJob: a file of a run of ratewell-ftp that moves several (a get or put of several files,
// a mirror's steps) and the session it runs on, as the mirror run and the parallel run see
// both: whichever session of -j takes a job runs it.
#pragma once

#include "cli/ztCliLocalFile.h"
#include "cli/ztCliValues.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

struct TztCliOptions;
class TztFtp;
class TztLocalTree;
class TztStream;

/// What a run of several files moved: the summary's figures and the first failure's code.
struct TztCliTally {
    int Files = 0;
    std::int64_t Bytes = 0;
    int Deleted = 0;  ///< entries a mirror's --delete removed
    int Failures = 0;
    TztCliExitCode FirstFailure = ecSuccess;
};

/// A logged-in session as the jobs it runs, and the runs that hand them out, see it.
class TztCliJobSession {
public:
    virtual ~TztCliJobSession() = default;

    /// The run's options.
    virtual const TztCliOptions& Options() const = 0;
    /// The session's FTP component.
    virtual TztFtp& Ftp() = 0;
    /// Writes the warning AText unless -q.
    virtual void Warn(const std::string& AText) = 0;
    /// Runs AMove for AItem; a failure is reported and counted in ATally, and the run goes
    /// on unless an interrupt or --max-time ends it (that failure propagates). True when AMove
    /// succeeded.
    virtual bool Attempt(const std::string& AItem, TztCliTally& ATally,
                         const std::function<void()>& AMove) = 0;
    /// Reports AError as the failure of AItem and counts it in ATally.
    virtual void CountFailure(const std::string& AItem, const std::exception& AError,
                              TztCliTally& ATally) = 0;
    /// Downloads ARemote into the file ALocalName of ATree opened by AMode, or without a tree
    /// into ALocalName as it is named (standard output when empty); a file this download made
    /// is removed again when nothing arrived. AListedSize: the size its listing gave, which a
    /// progress line shows without asking SIZE. Returns its bytes.
    virtual std::int64_t DownloadTo(const std::string& ARemote, const TztLocalTree* ATree,
                                    const std::string& ALocalName, TztLocalFileMode AMode,
                                    std::optional<std::int64_t> AListedSize) = 0;
    /// Uploads ASource to ARemote, resuming with AResume; returns its bytes.
    virtual std::int64_t UploadFrom(TztStream& ASource, const std::string& ARemote,
                                    bool AResume) = 0;
};

/// One file of a run of several: Item names it in messages, Run moves it over the session it
/// is given (the run's own or a session of -j) and counts it in the tally.
struct TztCliJob {
    std::string Item;
    std::function<void(TztCliJobSession&, TztCliTally&)> Run;
    std::int64_t Size = 0;  ///< the file's bytes where known beforehand, else 0
};
