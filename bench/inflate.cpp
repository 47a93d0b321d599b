// Decompression throughput of our DEFLATE decoder against zlib on a mixed corpus generated in
// process: the gzip inflate stream and the bare inflater, each measured in bytes of output per
// second, next to zlib's inflate of the same gzip data in the same run.
#include <ratewell/rtl/ztStream.h>
#include <ratewell/zlib/ztInflate.h>
#include <ratewell/zlib/ztZLibStreams.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;

// The four parts join into a mixed corpus of 64 MiB, a length that still fits zlib's 32-bit uInt
// when DeflateRaw hands it over in one call.
constexpr std::size_t PartSize = std::size_t{16} << 20;
// Serves both as the input chunk fed to each decoder and as the size of the output buffer in
// BM_Inflate, so zlib and the bare inflater run under the same buffering.
constexpr std::size_t PieceSize = 64 * 1024;

// A small deterministic generator (xorshift64*), so every run measures the same bytes.
class TRandom {
public:
    // Xorshift can't leave a state of zero, so the added 1 keeps a seed of 0 from giving nothing
    // but zeros.
    explicit TRandom(std::uint64_t ASeed) : FState(ASeed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t Next() {
        FState ^= FState >> 12;
        FState ^= FState << 25;
        FState ^= FState >> 27;
        return FState * 0x2545F4914F6CDD1Dull;
    }
    // Takes the upper 32 bits of a draw and reduces them to 0 up to ALimit - 1. ALimit is a
    // divisor and must not be zero.
    std::uint32_t Below(std::uint32_t ALimit) {
        return static_cast<std::uint32_t>((Next() >> 32) % ALimit);
    }

private:
    std::uint64_t FState;
};

// Words of a made-up vocabulary drawn with a Zipf-like skew, with punctuation and line breaks.
TBytes TextPart(std::size_t ASize) {
    TRandom random(1);
    std::vector<std::string> words(6000);
    for (auto& word : words) {
        // Words have 2 to 10 letters.
        const std::uint32_t length = 2 + random.Below(9);
        for (std::uint32_t i = 0; i < length; ++i) {
            word.push_back(static_cast<char>('a' + random.Below(26)));
        }
    }
    TBytes data;
    // The loop stops only after passing ASize, by less than one word with its mark and line break
    // (12 bytes at most), so the spare 32 bytes prevent a late reallocation.
    data.reserve(ASize + 32);
    std::size_t line = 0;
    while (data.size() < ASize) {
        // The product of two uniform draws favours small ranks.
        const std::uint32_t rank =
            random.Below(static_cast<std::uint32_t>(words.size())) * random.Below(1000) / 1000;
        // The largest rank is 5999 * 999 / 1000 = 5993, so the index stays inside the 6000 words,
        // and the product before the division fits in 32 bits.
        const std::string& word = words[rank];
        data.insert(data.end(), word.begin(), word.end());
        // One word in twenty on average is followed by a comma, one by a full stop, and the rest
        // by a space.
        const std::uint32_t mark = random.Below(20);
        data.push_back(mark == 0 ? ',' : mark == 1 ? '.' : ' ');
        line += word.size() + 1;
        if (line > 70) {
            data.push_back('\n');
            line = 0;
        }
    }
    // Cuts the overshoot, possibly in the middle of a word, so that the part has exactly ASize
    // bytes.
    data.resize(ASize);
    return data;
}

// Fixed-size records: a counter, a few type codes, a random walk and noisy bytes.
TBytes BinaryPart(std::size_t ASize) {
    TRandom random(2);
    TBytes data;
    data.reserve(ASize + 32);
    std::uint32_t id = 1000;
    std::int32_t walk = 0;
    // Each pass writes one 16-byte record: four bytes of id, the type, a zero, four bytes of walk
    // and six noisy bytes. The fixed distance between similar fields gives the compressor short
    // matches.
    while (data.size() < ASize) {
        id += 1 + random.Below(3);
        // A step lies between -100 and 100, so the walk can go negative; it is cast to unsigned
        // before its bytes are shifted out below.
        walk += static_cast<std::int32_t>(random.Below(201)) - 100;
        const std::uint32_t type = random.Below(6);
        for (int shift = 0; shift < 32; shift += 8) {
            data.push_back(static_cast<std::uint8_t>(id >> shift));
        }
        data.push_back(static_cast<std::uint8_t>(type));
        data.push_back(0);
        for (int shift = 0; shift < 32; shift += 8) {
            data.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(walk) >> shift));
        }
        for (int i = 0; i < 6; ++i) {
            // The type sets how noisy the record is: type 0 draws from 0 to 1, type 5 from 0 to
            // 63, so these bytes carry one to six random bits.
            data.push_back(static_cast<std::uint8_t>(random.Below(1u << (1 + type))));
        }
    }
    data.resize(ASize);
    return data;
}

// Random-ish bytes: skewed values with few matches, and stretches of plain noise that end up
// in stored blocks.
TBytes NoisePart(std::size_t ASize) {
    TRandom random(3);
    TBytes data(ASize);
    for (std::size_t i = 0; i < ASize; ++i) {
        // i >> 16 numbers the 64 KiB blocks, and blocks 3, 7, 11 and so on become plain noise, a
        // quarter of the part.
        if ((i >> 16) % 4 == 3) {
            data[i] = static_cast<std::uint8_t>(random.Next() >> 56);
        } else {
            // Counting trailing zeros makes small values common, as each further zero is half as
            // likely. Setting bit 40 keeps the argument from being zero, for which the builtin is
            // undefined, and caps the result at 40 * 5 + 7 = 207, within a byte. For example, two
            // trailing zeros and top bits 101 give 2 * 5 + 5 = 15.
            const std::uint64_t bits = random.Next();
            data[i] =
                static_cast<std::uint8_t>(__builtin_ctzll(bits | (1ull << 40)) * 5 + (bits >> 61));
        }
    }
    return data;
}

// Long runs of single bytes and of short patterns.
TBytes RunsPart(std::size_t ASize) {
    TRandom random(4);
    TBytes data;
    data.reserve(ASize + 4096);
    while (data.size() < ASize) {
        // Three runs in four repeat a single byte; the others have a period of 2 to 7, which fits
        // the eight-byte pattern.
        const std::uint32_t period = random.Below(4) == 0 ? 2 + random.Below(6) : 1;
        // A run has at most 50 + 3999 = 4049 bytes, less than the 4096 reserved beyond ASize.
        const std::uint32_t length = 50 + random.Below(4000);
        std::array<std::uint8_t, 8> pattern{};
        for (auto& byte : pattern) {
            byte = static_cast<std::uint8_t>(random.Below(256));
        }
        for (std::uint32_t i = 0; i < length; ++i) {
            data.push_back(pattern[i % period]);
        }
    }
    data.resize(ASize);
    return data;
}

// Compresses in a single call with zlib at level 6. The negative window bits ask for bare DEFLATE
// with a 32 KiB window, without header or trailer, so that MakeCorpus can add its own gzip
// framing.
TBytes DeflateRaw(const TBytes& AData) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound gives the worst-case size, which lets one deflate call with Z_FINISH reach
    // Z_STREAM_END; with a smaller buffer it could stop early and throw.
    TBytes output(deflateBound(&stream, AData.size()));
    stream.next_in = const_cast<Bytef*>(AData.data());
    stream.avail_in = static_cast<uInt>(AData.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    output.resize(stream.total_out);
    deflateEnd(&stream);
    return output;
}

void AppendLittleEndian32(TBytes& AData, std::uint32_t AValue) {
    for (int shift = 0; shift < 32; shift += 8) {
        AData.push_back(static_cast<std::uint8_t>(AValue >> shift));
    }
}

struct TCorpus {
    std::string Name;
    // Uncompressed length, which BM_Inflate compares with what a decoder produced.
    std::size_t Size;
    TBytes Raw;   // raw DEFLATE, level 6
    TBytes Gzip;  // the same data as a gzip member
};

// Compresses once and wraps that same DEFLATE data as gzip, so a difference between the gzip
// stream and the bare inflater doesn't come from different compressed input. AData is only read;
// the corpus keeps its compressed forms, not the plain bytes.
TCorpus MakeCorpus(std::string AName, const TBytes& AData) {
    TCorpus corpus{std::move(AName), AData.size(), DeflateRaw(AData), {}};
    corpus.Gzip = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    corpus.Gzip.insert(corpus.Gzip.end(), corpus.Raw.begin(), corpus.Raw.end());
    // The gzip trailer covers the uncompressed data: its CRC-32 first, then its length, both
    // little-endian.
    AppendLittleEndian32(corpus.Gzip, static_cast<std::uint32_t>(
                                          crc32(0, AData.data(), static_cast<uInt>(AData.size()))));
    AppendLittleEndian32(corpus.Gzip, static_cast<std::uint32_t>(AData.size()));
    return corpus;
}

// Builds the corpora on the first call and returns the same list afterwards. RegisterBenchmarks
// makes that first call, so generation and compression stay out of the timed loops. The order
// matters, as benchmarks pick a corpus by index: 0 is mixed, 1 to 4 are the single parts.
const std::vector<TCorpus>& Corpora() {
    static const std::vector<TCorpus> corpora = [] {
        const std::array<TBytes, 4> parts = {TextPart(PartSize), BinaryPart(PartSize),
                                             NoisePart(PartSize), RunsPart(PartSize)};
        TBytes mixed;
        for (const TBytes& part : parts) {
            mixed.insert(mixed.end(), part.begin(), part.end());
        }
        std::vector<TCorpus> list;
        list.push_back(MakeCorpus("mixed", mixed));
        const std::array<const char*, 4> names = {"text", "binary", "noise", "runs"};
        for (std::size_t i = 0; i < parts.size(); ++i) {
            list.push_back(MakeCorpus(names[i], parts[i]));
        }
        return list;
    }();
    return corpora;
}

// A destination that takes every byte and keeps none.
class TDiscardStream : public TztStream {
public:
    [[nodiscard]] std::int64_t Read(void*, std::int64_t) override { return 0; }
    std::int64_t Write(const void* ABuffer, std::int64_t ACount) override {
        // Makes the pointer count as used, so the compiler can't drop the work of producing it.
        benchmark::DoNotOptimize(ABuffer);
        FWritten += ACount;
        return ACount;
    }
    std::int64_t Seek(std::int64_t, TztSeekOrigin) override { return FWritten; }
    std::int64_t Written() const { return FWritten; }

private:
    std::int64_t FWritten = 0;
};

// Inflates chunk by chunk into one buffer that is overwritten on each pass, and returns the number
// of bytes produced. Window bits of 31 (15 + 16) make zlib expect gzip framing and check its
// trailer.
std::size_t ZlibInflate(const TBytes& AGzip, TBytes& AOutput) {
    z_stream stream{};
    if (inflateInit2(&stream, 31) != Z_OK) {
        throw std::runtime_error("inflateInit2");
    }
    std::size_t fed = 0;
    std::size_t total = 0;
    for (;;) {
        // New input is handed over only once the last chunk is used up; otherwise its unread rest
        // would be lost.
        if (stream.avail_in == 0 && fed < AGzip.size()) {
            const std::size_t piece = std::min(PieceSize, AGzip.size() - fed);
            stream.next_in = const_cast<Bytef*>(AGzip.data() + fed);
            stream.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        stream.next_out = AOutput.data();
        stream.avail_out = static_cast<uInt>(AOutput.size());
        const int result = inflate(&stream, Z_NO_FLUSH);
        total += AOutput.size() - stream.avail_out;
        benchmark::DoNotOptimize(AOutput.data());
        if (result == Z_STREAM_END) {
            break;
        }
        // Input that ends too early also lands here: with nothing left to feed, inflate can make
        // no progress and returns Z_BUF_ERROR.
        if (result != Z_OK) {
            throw std::runtime_error("inflate");
        }
    }
    inflateEnd(&stream);
    return total;
}

// Pushes the gzip data through the stream, which writes its output to the sink. The sink is
// declared first so that it outlives the stream, and its count is read before the stream is
// destroyed, so only output already passed on by then is included.
std::size_t GzipStreamInflate(const TBytes& AGzip) {
    TDiscardStream sink;
    TztGZipInflateStream stream(sink);
    for (std::size_t fed = 0; fed < AGzip.size(); fed += PieceSize) {
        stream.Write(AGzip.data() + fed,
                     static_cast<std::int64_t>(std::min(PieceSize, AGzip.size() - fed)));
    }
    return static_cast<std::size_t>(sink.Written());
}

std::size_t InflaterInflate(const TBytes& ARaw, TBytes& AOutput) {
    TztInflater inflater(true);
    std::size_t fed = 0;
    std::size_t total = 0;
    while (!inflater.IsFinished()) {
        // A full output buffer can leave input pending, so a pass may call Inflate again without
        // feeding anything.
        if (inflater.NeedsInput() && fed < ARaw.size()) {
            const std::size_t piece = std::min(PieceSize, ARaw.size() - fed);
            inflater.FeedInput(ARaw.data() + fed, 0, static_cast<int>(piece));
            fed += piece;
        }
        const int produced = inflater.Inflate(AOutput.data(), 0, static_cast<int>(AOutput.size()));
        benchmark::DoNotOptimize(AOutput.data());
        // Ends the loop on truncated data, where the inflater wants more and nothing is left. The
        // total is then short, and the size check in BM_Inflate reports it.
        if (produced == 0 && fed == ARaw.size() && inflater.NeedsInput()) {
            break;
        }
        total += static_cast<std::size_t>(produced);
    }
    return total;
}

// The values double as indexes into the decoders array in RegisterBenchmarks, which passes them as
// the first argument, so both must keep the same order.
enum TDecoder : std::uint8_t {
    dcZlib,
    dcGzipStream,
    dcInflater
};

void BM_Inflate(benchmark::State& AState) {
    const TDecoder decoder = static_cast<TDecoder>(AState.range(0));
    const TCorpus& corpus = Corpora()[static_cast<std::size_t>(AState.range(1))];
    TBytes output(PieceSize);
    for (auto _ : AState) {
        std::size_t produced = 0;
        switch (decoder) {
            case dcZlib:
                produced = ZlibInflate(corpus.Gzip, output);
                break;
            case dcGzipStream:
                produced = GzipStreamInflate(corpus.Gzip);
                break;
            case dcInflater:
                produced = InflaterInflate(corpus.Raw, output);
                break;
        }
        // A decoder that stops early would look fast, so a wrong length turns the row into an
        // error. SkipWithError doesn't leave the loop by itself, hence the break.
        if (produced != corpus.Size) {
            AState.SkipWithError("wrong output size");
            break;
        }
    }
    // Counts uncompressed bytes, so rates are comparable between decoders. This yields the
    // bytes_per_second counter that TCollectingReporter looks up.
    AState.SetBytesProcessed(static_cast<std::int64_t>(AState.iterations() * corpus.Size));
    // The label is the key under which the reporter files the rate, and main looks it up by the
    // same corpus name.
    AState.SetLabel(corpus.Name);
}

// Collects bytes per second by decoder and corpus while the console shows the usual table.
class TCollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& AReports) override {
        for (const Run& run : AReports) {
            const auto found = run.counters.find("bytes_per_second");
            if (!run.error_occurred && found != run.counters.end()) {
                // A later report for the same corpus and decoder replaces the earlier value.
                FRates[run.report_label][NameOf(run.benchmark_name())] = found->second.value;
            }
        }
        ConsoleReporter::ReportRuns(AReports);
    }
    // Gives 0 for a pair without a rate, such as one that a filter left out or that failed; main
    // checks for 0 before dividing by it.
    double Rate(const std::string& ACorpus, const std::string& ADecoder) const {
        const auto corpus = FRates.find(ACorpus);
        if (corpus == FRates.end()) {
            return 0;
        }
        const auto decoder = corpus->second.find(ADecoder);
        return decoder == corpus->second.end() ? 0 : decoder->second;
    }

private:
    // Reduces a full benchmark name to its decoder by substring. The common prefix "inflate/"
    // doesn't match "inflater", because a slash stands where the r would be.
    static std::string NameOf(const std::string& ABenchmark) {
        for (const char* name : {"zlib", "gzip_stream", "inflater"}) {
            if (ABenchmark.find(name) != std::string::npos) {
                return name;
            }
        }
        return ABenchmark;
    }

    std::map<std::string, std::map<std::string, double>> FRates;
};

void RegisterBenchmarks() {
    const std::array<const char*, 3> decoders = {"zlib", "gzip_stream", "inflater"};
    for (std::size_t corpus = 0; corpus < Corpora().size(); ++corpus) {
        for (std::size_t decoder = 0; decoder < decoders.size(); ++decoder) {
            const std::string name =
                std::string("inflate/") + decoders[decoder] + "/" + Corpora()[corpus].Name;
            benchmark::RegisterBenchmark(name.c_str(), BM_Inflate)
                ->Args({static_cast<std::int64_t>(decoder), static_cast<std::int64_t>(corpus)})
                ->Unit(benchmark::kMillisecond)
                ->MinTime(1.0);
        }
    }
}

}  // namespace

int main(int AArgc, char** AArgv) {
    benchmark::Initialize(&AArgc, AArgv);
    RegisterBenchmarks();
    TCollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    constexpr double Mega = 1e6;
    std::printf("\n%-8s %12s %12s %12s %10s %10s\n", "corpus", "zlib MB/s", "stream MB/s",
                "inflater MB/s", "stream/z", "infl/z");
    // Rates are in units of 10^6 bytes, and the last two columns are ratios to zlib: 500 against
    // zlib's 400 prints 1.25, so above 1 means faster than zlib.
    for (const TCorpus& corpus : Corpora()) {
        const double zlib = reporter.Rate(corpus.Name, "zlib");
        const double stream = reporter.Rate(corpus.Name, "gzip_stream");
        const double inflater = reporter.Rate(corpus.Name, "inflater");
        std::printf("%-8s %12.0f %12.0f %12.0f %10.2f %10.2f\n", corpus.Name.c_str(), zlib / Mega,
                    stream / Mega, inflater / Mega, zlib > 0 ? stream / zlib : 0,
                    zlib > 0 ? inflater / zlib : 0);
    }
    // The closing line repeats the mixed corpus as name=value pairs, with ratios of 0 if zlib's
    // rate is absent.
    const double zlib = reporter.Rate("mixed", "zlib");
    std::printf("gzip_stream_vs_zlib=%.2f inflater_vs_zlib=%.2f zlib_MBps=%.0f\n",
                zlib > 0 ? reporter.Rate("mixed", "gzip_stream") / zlib : 0,
                zlib > 0 ? reporter.Rate("mixed", "inflater") / zlib : 0, zlib / Mega);
    return 0;
}
