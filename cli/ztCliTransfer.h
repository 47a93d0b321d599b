// ztCliTransfer: the files of a get or a put of ratewell-ftp that is no mirror, as jobs that any
// session of the run moves: a download's local file, an upload's remote name, and the local
// names that two remote files would share.
#pragma once

#include "cli/ztCliJob.h"
#include "cli/ztCliListing.h"
#include "cli/ztCliLocalFile.h"

#include <set>
#include <string>
#include <vector>

struct TztCliOptions;

/// The local file of a download: its name (empty for standard output) and how it is opened.
struct TztLocalTarget {
    std::string Name;
    TztLocalFileMode Mode = lmNew;
};

/// The local file of a download of ARemote as AOptions name it (-o, -c, or after ARemote's
/// last component); refused when it exists and may not be overwritten.
TztLocalTarget LocalTargetOf(const TztCliOptions& AOptions, const std::string& ARemote);

/// The job that downloads AFile of AFiles to its local file (LocalTargetOf); a listed name
/// that is no safe local name as it stands fails it.
TztCliJob GetJob(const TztRemoteFiles& AFiles, const TztRemoteFile& AFile);

/// The jobs of a put: one for each local file of AOptions, with its size where it is known.
std::vector<TztCliJob> PutJobs(const TztCliOptions& AOptions);

/// Takes the jobs out of AJobs whose local names (what each job's name comes from, in
/// ALocals) another job would take too, and returns those names.
std::set<std::string> DropCollidedJobs(std::vector<TztCliJob>& AJobs,
                                       const std::vector<std::string>& ALocals);
