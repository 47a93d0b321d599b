// ztRateFigures: the figures of one capped transfer, taken from samples of the bytes that had
// arrived (or left) at moments of the transfer. Shared by the benchmark programs and the sampler
// that runs a command-line client for bench/ftp.
#pragma once

#include <cstdint>
#include <vector>

/// Bytes moved so far, ASeconds after the command started.
struct TztRateSample {
    double Seconds = 0;
    std::int64_t Bytes = 0;
};

/// Rates as ratios to the cap (bits per second when the cap is 0). A figure that the transfer
/// was too short to have is NaN.
struct TztRateFigures {
    double Seconds = 0;      ///< the whole command
    double Whole = 0;        ///< every byte over the whole command, login included
    double Data = 0;         ///< from the first sample to the last, the first sample's bytes aside
    double FirstSecond = 0;  ///< the second that starts at the first sample
    double MaxSecond = 0;    ///< the fullest whole second after the first
    double MinSecond = 0;    ///< the emptiest whole second after the first
};

/// The figures of a command that took ACommandSeconds and moved ABytes, with ASamples in time
/// order. Seconds are counted from the first sample (the first byte the sampler saw); a whole
/// second is one that ends before the last sample. The data rate needs a second of samples:
/// over less, two lumps that came close together would read as any rate at all. A second's bytes
/// are those of the samples inside it, so a transfer that moves in batches of more than a second's
/// worth shows its lumps.
TztRateFigures RateFigures(const std::vector<TztRateSample>& ASamples, double ACommandSeconds,
                           std::int64_t ABytes, double ACap);

/// Bytes moved by ASeconds, interpolated linearly between the samples around it.
double BytesAt(const std::vector<TztRateSample>& ASamples, double ASeconds);

/// How long after AFrom the transfer first runs at ARate (bits per second): the first moment T
/// from AFrom on, in steps of 5 ms, at which the mean rate over [T, T + AWindow] is within
/// ATolerance (a share) of ARate; NaN when that never happens before AUntil.
double SecondsUntilRate(const std::vector<TztRateSample>& ASamples, double AFrom, double AUntil,
                        double ARate, double AWindow = 0.25, double ATolerance = 0.1);
