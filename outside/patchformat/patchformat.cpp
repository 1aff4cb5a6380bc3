// Building and applying patches in memory.
#include "patchformat.h"
#include "applysink.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <lzma.h>
#include <divsufsort.h>

#include <cryptopp/ripemd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace zqpatch {

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'Q', 'D', 'P'};
// Fixed part after the name: old len, old digest, new len, new digest, payload len, crc.
constexpr size_t kFixedTail = 8 + kDigestSize + 8 + kDigestSize + 8 + 4;
constexpr size_t kStreamDescSize = 1 + 1 + 8 + 8;
constexpr size_t kProgressStep = 1u << 18;
// New files below this size get the zstd-ref trial too when barely changed.
constexpr size_t kSmallNew = 1u << 20;
// A file is barely changed when at most one byte in this many differs from the old byte the diff
// matched it with, or found no match.
constexpr size_t kBarelyChanged = 64;
constexpr int kSideTrialZstdLevel = 12;
// On a barely changed file the reference method finds its long matches at any level: level 3
// gave the same bytes as 12 on a 125 KB library pair in an eighth of the time.
constexpr int kBarelyChangedZstdLevel = 3;

void PutU16(Bytes& v, uint16_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

void PutU32(Bytes& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

void PutU64(Bytes& v, uint64_t x)
{
    for (int i = 0; i < 8; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

uint32_t GetU32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t GetU64(const uint8_t* p)
{
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i)
        x = (x << 8) | p[i];
    return x;
}

void PutVarint(Bytes& v, uint64_t x)
{
    while (x >= 0x80) {
        v.push_back(uint8_t(x | 0x80));
        x >>= 7;
    }
    v.push_back(uint8_t(x));
}

// A varint whose bytes come from next(byte), which answers false where they end.
template <class NextByte>
bool ReadVarint(NextByte&& next, uint64_t& x)
{
    x = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        uint8_t b;
        if (!next(b))
            return false;
        x |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80))
            return shift < 63 || b <= 1;
    }
    return false;
}

bool GetVarint(const uint8_t*& p, const uint8_t* end, uint64_t& x)
{
    return ReadVarint(
        [&](uint8_t& b) {
            if (p == end)
                return false;
            b = *p++;
            return true;
        },
        x);
}

uint64_t ZigZag(int64_t x) { return (uint64_t(x) << 1) ^ uint64_t(x >> 63); }
int64_t UnZigZag(uint64_t x) { return int64_t(x >> 1) ^ -int64_t(x & 1); }

// --- stream codecs ---

struct CPackedStream {
    uint8_t m_Codec = STREAM_CODEC_STORED;
    uint8_t m_Props = 0;
    Bytes m_Data;
};

uint32_t LzmaDictFor(size_t rawLen)
{
    uint32_t dict = 4096;
    while (dict < rawLen && dict < (1u << 20))
        dict <<= 1;
    return dict;
}

// Raw LZMA2 with our own dictionary size and literal settings; the filter
// properties byte travels in the stream descriptor.
// How hard the encoder searches: at its strongest, but on a barely changed file's streams, where
// the strongest search gained 0.2% at 3.6 times the time.
enum class ELzmaEffort { Strongest, Light };

// A thread keeps its encoder between short streams: a fresh one clears and faults in about a
// megabyte of match finder tables, which took longer than packing a stream of a few KB. liblzma
// reuses the tables when the next stream needs the same sizes, so every stream up to
// kSharedEncoderDict is packed with that dictionary; its descriptor states the stream's own, and
// the packed bytes are the same, as no match reaches back further than the stream is long.
constexpr uint32_t kSharedEncoderDict = uint32_t(64) << 10;

struct CThreadEncoder {
    lzma_stream m_Stream = LZMA_STREAM_INIT;
    ~CThreadEncoder() { Release(); }
    void Release()
    {
        lzma_end(&m_Stream);
        m_Stream = LZMA_STREAM_INIT;
    }
};
thread_local CThreadEncoder t_Encoder;

bool PackLzma(const uint8_t* raw, size_t rawLen, uint32_t dict, uint32_t lc, uint32_t lp, uint32_t pb,
              ELzmaEffort effort, Bytes& out, uint8_t& props)
{
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME))
        return false;
    if (effort == ELzmaEffort::Light) {
        opt.nice_len = 192;
        opt.depth = 64;
    }
    opt.dict_size = dict;
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint32_t propSize = 0;
    if (lzma_properties_size(&propSize, filters) != LZMA_OK || propSize != 1)
        return false;
    if (lzma_properties_encode(filters, &props) != LZMA_OK)
        return false;
    const bool shared = dict <= kSharedEncoderDict && rawLen <= kSharedEncoderDict;
    if (shared)
        opt.dict_size = kSharedEncoderDict;
    lzma_stream& strm = t_Encoder.m_Stream;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK) {
        t_Encoder.Release();
        return false;
    }
    out.resize(rawLen + rawLen / 16 + 1024);
    strm.next_in = raw;
    strm.avail_in = rawLen;
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret r;
    while ((r = lzma_code(&strm, LZMA_FINISH)) == LZMA_OK && strm.avail_out != 0) {
    }
    out.resize(out.size() - strm.avail_out);
    // A long stream's tables are not kept: they are many megabytes.
    if (!shared || r != LZMA_STREAM_END)
        t_Encoder.Release();
    return r == LZMA_STREAM_END;
}

// Runs independent jobs on up to as many threads as the machine has cores, the calling thread
// included, and returns when all are done. A job's exception is passed on after every job has
// ended; a thread that cannot be started leaves its share to the others.
void RunTogether(std::vector<std::function<void()>>& jobs, unsigned threadCap)
{
    std::atomic<size_t> next{0};
    std::vector<std::exception_ptr> failures(jobs.size());
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            try {
                jobs[i]();
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    size_t cores = threadCap ? threadCap : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (size_t t = 1; t < std::min(cores, jobs.size()); ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    t_Encoder.Release();   // the other threads' go with them
    for (auto& t : threads)
        t.join();
    for (auto& f : failures)
        if (f)
            std::rethrow_exception(f);
}

// The trials of one stream: LZMA2 at its strongest with the default literal context, and with
// the layout that suits difference bytes (mostly zero, little context) and x86 code. A third
// layout was dropped: on real update pairs it never won or came within 0.01%.
constexpr uint32_t kLzmaLayouts[][3] = {{3, 0, 2}, {1, 0, 0}};
constexpr size_t kLzmaTrials = sizeof(kLzmaLayouts) / sizeof(kLzmaLayouts[0]);
// The difference stream is mostly zero: on a rebuilt program, changed bytes a few to a few hundred
// apart. It is packed as runs (STREAM_CODEC_RUNS), each part with LZMA at its strongest, in a
// tenth of the time LZMA took on the stream itself or less: its strongest search spends most of
// its time on zero runs too short for its longest match. On the difference streams of real update
// pairs the runs were 2-10% smaller on six, 5% and 12% larger on two libraries (whose patches stay
// 14% and 1.5% below the classic differ's). A barely changed file's stream, almost all zero, packs
// to a few bytes a run, where LZMA pays about 190 bytes per MiB of zeros.
constexpr int kDiffStream = 1;
constexpr size_t kRunsTrial = kLzmaTrials;
constexpr size_t kStreamTrials = kLzmaTrials + 1;
// A literal run takes in zero runs of up to this many bytes between its bytes: two or three
// packed the real pairs' streams smallest, one and five about 1% larger.
constexpr size_t kRunsJoinZeros = 3;
// The zero runs' lengths pack best with a little literal context, the literal runs' lengths and
// the literal bytes with none.
constexpr uint32_t kRunPartLayouts[3][3] = {{1, 0, 0}, {0, 0, 0}, {0, 0, 0}};
// A difference stream is packed whole instead, with the second layout (the first never won on a
// difference stream), where it has a literal run every kDenseRunSpacing bytes or closer: there
// each run's two lengths cost more than LZMA's coding of the short zero runs between changes
// (generated code-like data with a run every 9 bytes: runs 19% larger; real update pairs had at
// most one every 31 bytes). A short stream is packed both ways, where that costs little: whole
// won by 3% on one of 7 KB.
constexpr size_t kDiffLayout = 1;
constexpr size_t kDenseRunSpacing = 16;
constexpr size_t kDiffBothMax = size_t(64) << 10;
// Packed whole, its matches are near: a 64 KiB dictionary packed the difference streams of real
// update pairs as small as 1 MiB did (within 0.1%), with a sixteenth of the match finder's memory
// to clear and walk.
constexpr uint32_t kDiffDict = uint32_t(64) << 10;

// A long stream is packed in pieces side by side, each a run of LZMA2 chunks
// that starts with a dictionary reset; joined without the end markers between
// them they make one raw LZMA2 stream that any decoder reads. A piece loses only
// what a cold dictionary costs at its start: on the difference streams of real
// update pairs, 1 MiB pieces cost 0.26% of the bytes, 512 KiB 1.2%, 256 KiB 3.6%
// (most of it the reset of the probability model, which a warm dictionary does not save).
// Packing at its strongest takes about twice as long per byte as the whole classic
// differ, so the packing of a 1-2 MB file has to be spread over cores to finish
// beside it: a stream is cut in pieces of kPiece, or, when that gives fewer than
// kFewPieces, in up to kFewPieces pieces of at least kMinPiece, and a shorter stream
// in up to kSmallPieces pieces of at least kMinSmall. With pieces of at least 256 KiB,
// and 64 KiB for two, the difference streams of 670 KB and 160 KB libraries went in two
// and their builds took 1.4-1.5 times the classic differ's wall time; in four they cost
// 2% more bytes. Five pieces of a 950 KB one cost 2.5%, four 0.1%. Many pieces of a
// long stream keep the threads evenly busy to the end. The cut depends on the length
// alone, never on the machine, so a patch is the same wherever it is built.
constexpr size_t kPiece = size_t(1) << 20;
constexpr size_t kMinPiece = size_t(200) << 10;
constexpr size_t kFewPieces = 8;
constexpr size_t kMinSmall = size_t(40) << 10;
constexpr size_t kSmallPieces = 4;

size_t PiecesFor(size_t rawLen)
{
    return std::max<size_t>(
        {1, rawLen / kPiece, std::min(rawLen / kMinPiece, kFewPieces), std::min(rawLen / kMinSmall, kSmallPieces)});
}

void PutStreamDesc(Bytes& out, const CPackedStream& packed, uint64_t rawLen)
{
    out.push_back(packed.m_Codec);
    out.push_back(packed.m_Props);
    PutU64(out, rawLen);
    PutU64(out, packed.m_Data.size());
}

// Cuts a mostly zero stream into the three parts of STREAM_CODEC_RUNS; returns the number of
// literal runs.
size_t SplitRuns(const Bytes& raw, Bytes (&parts)[3])
{
    const size_t n = raw.size();
    size_t runs = 0;
    for (size_t at = 0;;) {
        size_t lit = at;
        while (lit < n && raw[lit] == 0)
            ++lit;
        PutVarint(parts[0], lit - at);
        if (lit == n)
            return runs;
        size_t end = lit;
        for (;;) {
            while (end < n && raw[end] != 0)
                ++end;
            size_t next = end;
            while (next < n && raw[next] == 0 && next - end <= kRunsJoinZeros)
                ++next;
            if (next == n || raw[next] == 0)
                break;
            end = next;
        }
        PutVarint(parts[1], end - lit);
        ++runs;
        parts[2].insert(parts[2].end(), raw.begin() + ptrdiff_t(lit), raw.begin() + ptrdiff_t(end));
        at = end;
    }
}

struct CStreamTrial {
    bool m_Ok = false;
    uint8_t m_Codec = STREAM_CODEC_STORED;
    uint8_t m_Props = 0;
    Bytes m_Data;
    std::vector<Bytes> m_Pieces;
    std::vector<char> m_PieceOk;
    Bytes m_RunParts[3];   // the runs trial's parts, raw, then packed
    CPackedStream m_RunPacked[3];

    // Joins the pieces, or the runs' parts, into m_Data once each is packed.
    void Join()
    {
        if (m_Codec == STREAM_CODEC_RUNS) {
            m_Data.clear();
            for (size_t i = 0; i < 3; ++i)
                PutStreamDesc(m_Data, m_RunPacked[i], m_RunParts[i].size());
            for (CPackedStream& part : m_RunPacked) {
                m_Data.insert(m_Data.end(), part.m_Data.begin(), part.m_Data.end());
                Bytes().swap(part.m_Data);
            }
            m_Ok = true;
            return;
        }
        m_Ok = !m_Pieces.empty();
        for (size_t i = 0; i < m_Pieces.size() && m_Ok; ++i)
            m_Ok = m_PieceOk[i] && !m_Pieces[i].empty() && m_Pieces[i].back() == 0;
        if (!m_Ok)
            return;
        m_Data.clear();
        for (size_t i = 0; i < m_Pieces.size(); ++i) {
            size_t keep = m_Pieces[i].size() - (i + 1 < m_Pieces.size() ? 1 : 0);   // the end marker
            m_Data.insert(m_Data.end(), m_Pieces[i].begin(), m_Pieces[i].begin() + ptrdiff_t(keep));
            Bytes().swap(m_Pieces[i]);
        }
    }
};

unsigned WindowLogFor(uint64_t span)
{
    unsigned log = ZSTD_WINDOWLOG_MIN;
    while (log < ZSTD_WINDOWLOG_MAX_64 && (uint64_t(1) << log) < span)
        ++log;
    return log;
}

// The level's match tables are sized for inputs of any length; for a short input they cost more
// to clear than to use (80 MB at level 19, most of a 700 KB pair's build time), so they follow
// the window.
void FitZstdTables(ZSTD_CCtx* cctx, int level, size_t srcLen, size_t dictLen, unsigned windowLog)
{
    ZSTD_compressionParameters cp = ZSTD_getCParams(level, srcLen, dictLen);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, int(windowLog));
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, int(std::min<unsigned>(cp.hashLog, windowLog)));
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_chainLog, int(std::min<unsigned>(cp.chainLog, windowLog + 1)));
}

// One magicless zstd frame without checksum, as the applier reads it.
bool PackZstd(const Bytes& raw, int level, Bytes& out)
{
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx)
        return false;
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_format, ZSTD_f_zstd1_magicless);
    // The applier accepts windows up to 2^27.
    FitZstdTables(cctx, level, raw.size(), 0, std::min(WindowLogFor(raw.size()), 27u));
    out.resize(ZSTD_compressBound(raw.size()));
    size_t n = ZSTD_compress2(cctx, out.data(), out.size(), raw.data(), raw.size());
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n))
        return false;
    out.resize(n);
    return true;
}

// Packs piece `piece` of raw with the layout of `trial` into out; in the runs trial, its part
// `piece`, stored where LZMA does not make it smaller.
void RunStreamTrial(const Bytes& raw, size_t trial, size_t piece, ELzmaEffort effort, uint32_t maxDict,
                    CStreamTrial& out)
{
    if (trial == kRunsTrial) {
        const Bytes& part = out.m_RunParts[piece];
        CPackedStream& packed = out.m_RunPacked[piece];
        const uint32_t* l = kRunPartLayouts[piece];
        if (part.empty() ||
            !PackLzma(part.data(), part.size(), LzmaDictFor(part.size()), l[0], l[1], l[2], effort, packed.m_Data,
                      packed.m_Props) ||
            packed.m_Data.size() >= part.size()) {
            packed.m_Codec = STREAM_CODEC_STORED;
            packed.m_Props = 0;
            packed.m_Data = part;
        } else {
            packed.m_Codec = STREAM_CODEC_LZMA;
        }
        return;
    }
    const uint32_t* l = kLzmaLayouts[trial];
    size_t pieces = out.m_Pieces.size();
    size_t step = raw.size() / pieces;
    size_t begin = step * piece;
    size_t end = piece + 1 == pieces ? raw.size() : step * (piece + 1);
    // Every piece gets the dictionary of the longest, the last, or maxDict when smaller: the
    // stream's descriptor carries the first piece's, which must cover them all.
    uint8_t props = 0;
    uint32_t dict = std::min(LzmaDictFor(raw.size() - step * (pieces - 1)), maxDict);
    bool ok = PackLzma(raw.data() + begin, end - begin, dict, l[0], l[1], l[2], effort, out.m_Pieces[piece], props);
    out.m_PieceOk[piece] = ok;
    if (piece == 0) {
        out.m_Codec = STREAM_CODEC_LZMA;
        out.m_Props = props;
    }
}

// The smallest of storing and the trials, the earlier one on a tie.
CPackedStream PickSmallest(const Bytes& raw, CStreamTrial* trials)
{
    CPackedStream best;
    best.m_Data = raw;
    for (size_t t = 0; t < kStreamTrials; ++t) {
        if (trials[t].m_Ok && trials[t].m_Data.size() < best.m_Data.size()) {
            best.m_Codec = trials[t].m_Codec;
            best.m_Props = trials[t].m_Props;
            best.m_Data.swap(trials[t].m_Data);
        }
    }
    return best;
}

// --- matching over the suffix array ---

size_t MatchLen(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen)
{
    size_t n = std::min(aLen, bLen);
    size_t i = 0;
    while (i + 8 <= n) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return i + size_t(__builtin_ctzll(x ^ y) >> 3);
        i += 8;
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

// Longest match of newP[0..newLen) among the old file's suffixes.
size_t Search(const saidx_t* sa, const uint8_t* old, size_t oldLen, const uint8_t* newP, size_t newLen, size_t st,
              size_t en, size_t& pos)
{
    while (en - st >= 2) {
        size_t x = st + (en - st) / 2;
        size_t off = size_t(sa[x]);
        size_t n = std::min(oldLen - off, newLen);
        // Compare up to the first difference only: memcmp over the whole remaining length costs
        // that length each time where the memory checker watches every call.
        size_t same = MatchLen(old + off, n, newP, n);
        int c = same == n ? 0 : (old[off + same] < newP[same] ? -1 : 1);
        if (c < 0 || (c == 0 && n < newLen))
            st = x;
        else
            en = x;
    }
    size_t x = MatchLen(old + sa[st], oldLen - size_t(sa[st]), newP, newLen);
    size_t y = MatchLen(old + sa[en], oldLen - size_t(sa[en]), newP, newLen);
    if (x > y) {
        pos = size_t(sa[st]);
        return x;
    }
    pos = size_t(sa[en]);
    return y;
}

struct CSuffixStreams {
    Bytes m_Ctrl, m_Diff, m_Extra;
};

// Approximate matching in the manner of the classic suffix-sorting differ:
// extend matches forwards and backwards while they agree on more than half
// their bytes, store the agreeing stretch as byte differences (mostly zeros,
// which compress well) and what lies between as unmatched bytes.
bool DiffSuffix(const uint8_t* old, size_t oldLen, const uint8_t* nw, size_t newLen, CSuffixStreams& s)
{
    s.m_Diff.reserve(newLen);
    // A run is held back until the next one is known, so that an empty run's
    // seek can be folded into it: every stored run then yields output.
    bool held = false;
    uint64_t heldDiff = 0, heldExtra = 0;
    int64_t heldSeek = 0;
    auto flush = [&]() {
        if (!held)
            return;
        PutVarint(s.m_Ctrl, heldDiff);
        PutVarint(s.m_Ctrl, heldExtra);
        PutVarint(s.m_Ctrl, ZigZag(heldSeek));
        held = false;
    };
    auto emit = [&](uint64_t diffLen, uint64_t extraLen, int64_t seek) {
        if (held && diffLen == 0 && extraLen == 0) {
            heldSeek += seek;
            return;
        }
        flush();
        held = true;
        heldDiff = diffLen;
        heldExtra = extraLen;
        heldSeek = seek;
    };
    if (newLen == 0)
        return true;
    if (oldLen == 0) {
        s.m_Extra.assign(nw, nw + newLen);
        emit(0, newLen, 0);
        flush();
        return true;
    }
    if (oldLen > size_t(std::numeric_limits<saidx_t>::max()))
        return false;
    // Filled whole by the sort: no zeroing pass first.
    std::vector<saidx_t, CNoInitAllocator<saidx_t>> sa(oldLen);
    if (divsufsort(old, sa.data(), saidx_t(oldLen)) != 0)
        return false;

    int64_t scan = 0, len = 0, lastScan = 0, lastPos = 0, lastOffset = 0;
    size_t posU = 0;
    const int64_t oldN = int64_t(oldLen), newN = int64_t(newLen);
    while (scan < newN) {
        int64_t oldScore = 0;
        int64_t scsc;
        for (scsc = scan += len; scan < newN; scan++) {
            len = int64_t(Search(sa.data(), old, oldLen, nw + scan, size_t(newN - scan), 0, oldLen - 1, posU));
            for (; scsc < scan + len; scsc++)
                if (scsc + lastOffset < oldN && scsc + lastOffset >= 0 && old[scsc + lastOffset] == nw[scsc])
                    oldScore++;
            if ((len == oldScore && len != 0) || len > oldScore + 8)
                break;
            if (scan + lastOffset < oldN && scan + lastOffset >= 0 && old[scan + lastOffset] == nw[scan])
                oldScore--;
        }
        int64_t pos = int64_t(posU);
        if (len != oldScore || scan == newN) {
            int64_t s1 = 0, sf = 0, lenF = 0;
            for (int64_t i = 0; lastScan + i < scan && lastPos + i < oldN;) {
                if (old[lastPos + i] == nw[lastScan + i])
                    s1++;
                i++;
                if (s1 * 2 - i > sf * 2 - lenF) {
                    sf = s1;
                    lenF = i;
                }
            }
            int64_t lenB = 0;
            if (scan < newN) {
                int64_t s2 = 0, sb = 0;
                for (int64_t i = 1; scan >= lastScan + i && pos >= i; i++) {
                    if (old[pos - i] == nw[scan - i])
                        s2++;
                    if (s2 * 2 - i > sb * 2 - lenB) {
                        sb = s2;
                        lenB = i;
                    }
                }
            }
            if (lastScan + lenF > scan - lenB) {
                int64_t overlap = (lastScan + lenF) - (scan - lenB);
                int64_t s3 = 0, ss = 0, lenS = 0;
                for (int64_t i = 0; i < overlap; i++) {
                    if (nw[lastScan + lenF - overlap + i] == old[lastPos + lenF - overlap + i])
                        s3++;
                    if (nw[scan - lenB + i] == old[pos - lenB + i])
                        s3--;
                    if (s3 > ss) {
                        ss = s3;
                        lenS = i + 1;
                    }
                }
                lenF += lenS - overlap;
                lenB -= lenS;
            }
            for (int64_t i = 0; i < lenF; i++)
                s.m_Diff.push_back(uint8_t(nw[lastScan + i] - old[lastPos + i]));
            int64_t extraLen = (scan - lenB) - (lastScan + lenF);
            s.m_Extra.insert(s.m_Extra.end(), nw + lastScan + lenF, nw + lastScan + lenF + extraLen);
            emit(uint64_t(lenF), uint64_t(extraLen), (pos - lenB) - (lastPos + lenF));
            lastScan = scan - lenB;
            lastPos = pos - lenB;
            lastOffset = pos - scan;
        }
    }
    flush();
    return true;
}

// Bytes of the new file that the diff did not take unchanged from the old one.
size_t ChangedBytes(const CSuffixStreams& s)
{
    size_t n = s.m_Extra.size();
    for (uint8_t d : s.m_Diff)
        n += d != 0;
    return n;
}

// Decodes one packed stream piece by piece, straight into where its bytes
// go, so no stream is ever held whole in memory.
class CStreamDecoder {
public:
    CStreamDecoder() = default;
    CStreamDecoder(const CStreamDecoder&) = delete;
    CStreamDecoder& operator=(const CStreamDecoder&) = delete;
    ~CStreamDecoder()
    {
        if (m_Zstd)
            ZSTD_freeDCtx(m_Zstd);
        if (m_LzmaOpen)
            lzma_end(&m_Lzma);
    }

    EPatchStatus Open(uint8_t codec, uint8_t props, const uint8_t* in, size_t inLen, uint64_t rawLen)
    {
        m_Codec = codec;
        m_In = in;
        m_InLen = inLen;
        m_RawLen = rawLen;
        switch (codec) {
        case STREAM_CODEC_STORED:
            return inLen == rawLen ? EPatchStatus::Ok : EPatchStatus::Damaged;
        case STREAM_CODEC_ZSTD:
            m_Zstd = ZSTD_createDCtx();
            if (!m_Zstd)
                return EPatchStatus::NoMemory;
            ZSTD_DCtx_setParameter(m_Zstd, ZSTD_d_format, ZSTD_f_zstd1_magicless);
            ZSTD_DCtx_setParameter(m_Zstd, ZSTD_d_windowLogMax, 27);
            m_ZIn = {in, inLen, 0};
            return EPatchStatus::Ok;
        case STREAM_CODEC_LZMA: {
            lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
            if (lzma_properties_decode(&filters[0], nullptr, &props, 1) != LZMA_OK)
                return EPatchStatus::Damaged;
            auto* opt = static_cast<lzma_options_lzma*>(filters[0].options);
            // The builder never uses a dictionary larger than its stream needs.
            uint64_t limit = 2 * std::max<uint64_t>(LzmaDictFor(size_t(std::min<uint64_t>(rawLen, 1ull << 30))), 4096);
            if (opt->dict_size > limit) {
                free(opt);
                return EPatchStatus::Damaged;
            }
            lzma_ret r = lzma_raw_decoder(&m_Lzma, filters);
            free(opt);
            if (r != LZMA_OK)
                return r == LZMA_MEM_ERROR ? EPatchStatus::NoMemory : EPatchStatus::Damaged;
            m_LzmaOpen = true;
            m_Lzma.next_in = in;
            m_Lzma.avail_in = inLen;
            return EPatchStatus::Ok;
        }
        case STREAM_CODEC_RUNS:
            return OpenRuns(in, inLen, rawLen);
        default:
            return EPatchStatus::Damaged;
        }
    }

    // Exactly n more bytes of the stream into dst.
    EPatchStatus Read(uint8_t* dst, size_t n)
    {
        if (n > m_RawLen - m_Produced)
            return EPatchStatus::Damaged;
        if (n == 0)
            return EPatchStatus::Ok;
        switch (m_Codec) {
        case STREAM_CODEC_STORED:
            std::memcpy(dst, m_In + m_Produced, n);
            break;
        case STREAM_CODEC_ZSTD: {
            ZSTD_outBuffer ob = {dst, n, 0};
            while (ob.pos < n) {
                size_t inBefore = m_ZIn.pos, outBefore = ob.pos;
                m_ZRet = ZSTD_decompressStream(m_Zstd, &ob, &m_ZIn);
                if (ZSTD_isError(m_ZRet))
                    return EPatchStatus::Damaged;
                if (ob.pos < n && (m_ZRet == 0 || (m_ZIn.pos == inBefore && ob.pos == outBefore)))
                    return EPatchStatus::Damaged;   // ended early or truncated
            }
            break;
        }
        case STREAM_CODEC_LZMA: {
            m_Lzma.next_out = dst;
            m_Lzma.avail_out = n;
            while (m_Lzma.avail_out) {
                size_t before = m_Lzma.avail_out;
                lzma_ret r = lzma_code(&m_Lzma, LZMA_FINISH);
                if (r == LZMA_STREAM_END) {
                    m_LzmaEnded = true;
                    if (m_Lzma.avail_out)
                        return EPatchStatus::Damaged;
                    break;
                }
                if (r == LZMA_MEM_ERROR)
                    return EPatchStatus::NoMemory;
                if (r != LZMA_OK || m_Lzma.avail_out == before)
                    return EPatchStatus::Damaged;
            }
            break;
        }
        case STREAM_CODEC_RUNS: {
            EPatchStatus st = ReadRuns(dst, n);
            if (st != EPatchStatus::Ok)
                return st;
            break;
        }
        default:
            return EPatchStatus::Damaged;
        }
        m_Produced += n;
        return EPatchStatus::Ok;
    }

    // Every byte was read: the stream must end here and use all its input.
    EPatchStatus Finish()
    {
        if (m_Produced != m_RawLen)
            return EPatchStatus::Damaged;
        switch (m_Codec) {
        case STREAM_CODEC_STORED:
            return EPatchStatus::Ok;
        case STREAM_CODEC_ZSTD: {
            if (m_RawLen == 0 || m_ZRet != 0) {
                uint8_t extra;
                ZSTD_outBuffer ob = {&extra, 1, 0};
                for (int i = 0; i < 4 && m_ZRet != 0; ++i) {
                    m_ZRet = ZSTD_decompressStream(m_Zstd, &ob, &m_ZIn);
                    if (ZSTD_isError(m_ZRet) || ob.pos != 0)
                        return EPatchStatus::Damaged;
                }
            }
            return m_ZRet == 0 && m_ZIn.pos == m_ZIn.size ? EPatchStatus::Ok : EPatchStatus::Damaged;
        }
        case STREAM_CODEC_LZMA:
            if (!m_LzmaEnded) {
                uint8_t extra;
                m_Lzma.next_out = &extra;
                m_Lzma.avail_out = 1;
                if (lzma_code(&m_Lzma, LZMA_FINISH) != LZMA_STREAM_END || m_Lzma.avail_out != 1)
                    return EPatchStatus::Damaged;
                m_LzmaEnded = true;
            }
            return m_Lzma.avail_in == 0 ? EPatchStatus::Ok : EPatchStatus::Damaged;
        case STREAM_CODEC_RUNS:
            return FinishRuns();
        default:
            return EPatchStatus::Damaged;
        }
    }

private:
    // The parts of a runs stream, each read through a buffer of its own: the varints come a byte
    // at a time, the literal bytes mostly a few at a time.
    enum { kZeroRuns, kLiteralRuns, kLiterals, kRunParts };
    struct CRunsPart {
        std::unique_ptr<CStreamDecoder> m_Decoder;
        uint64_t m_Left = 0;   // decoded bytes not yet buffered
        uint8_t m_Buffer[4096];
        size_t m_Pos = 0, m_Len = 0;
    };

    EPatchStatus OpenRuns(const uint8_t* in, size_t inLen, uint64_t rawLen)
    {
        if (inLen < kRunParts * kStreamDescSize)
            return EPatchStatus::Damaged;
        const uint8_t* packed = in + kRunParts * kStreamDescSize;
        size_t left = inLen - kRunParts * kStreamDescSize;
        // A run's length takes at most ten bytes, and there is at most one run of each kind per
        // stream byte, and one zero run more.
        const uint64_t maxLengths = rawLen > UINT64_MAX / 16 ? UINT64_MAX : 10 * rawLen + 10;
        m_Runs = std::make_unique<CRunsPart[]>(kRunParts);
        for (int i = 0; i < kRunParts; ++i) {
            const uint8_t* d = in + i * kStreamDescSize;
            uint8_t codec = d[0];
            uint64_t raw = GetU64(d + 2), len = GetU64(d + 10);
            if (codec == STREAM_CODEC_RUNS || len > left || raw > (i == kLiterals ? rawLen : maxLengths))
                return EPatchStatus::Damaged;
            CRunsPart& part = m_Runs[i];
            part.m_Decoder = std::make_unique<CStreamDecoder>();
            part.m_Left = raw;
            EPatchStatus st = part.m_Decoder->Open(codec, d[1], packed, size_t(len), raw);
            if (st != EPatchStatus::Ok)
                return st;
            packed += len;
            left -= size_t(len);
        }
        return left == 0 ? EPatchStatus::Ok : EPatchStatus::Damaged;
    }

    EPatchStatus FillPart(CRunsPart& part)
    {
        if (part.m_Left == 0)
            return EPatchStatus::Damaged;   // the part ended before the stream
        size_t n = size_t(std::min<uint64_t>(sizeof part.m_Buffer, part.m_Left));
        EPatchStatus st = part.m_Decoder->Read(part.m_Buffer, n);
        part.m_Left -= n;
        part.m_Pos = 0;
        part.m_Len = n;
        return st;
    }

    EPatchStatus ReadRunLength(CRunsPart& part, uint64_t& x)
    {
        EPatchStatus st = EPatchStatus::Ok;
        bool ok = ReadVarint(
            [&](uint8_t& b) {
                if (part.m_Pos == part.m_Len && (st = FillPart(part)) != EPatchStatus::Ok)
                    return false;
                b = part.m_Buffer[part.m_Pos++];
                return true;
            },
            x);
        return ok ? EPatchStatus::Ok : st != EPatchStatus::Ok ? st : EPatchStatus::Damaged;
    }

    EPatchStatus ReadRuns(uint8_t* dst, size_t n)
    {
        while (n) {
            if (m_RunLeft == 0) {
                uint64_t len;
                EPatchStatus st = ReadRunLength(m_Runs[m_NextZeroRun ? kZeroRuns : kLiteralRuns], len);
                if (st != EPatchStatus::Ok)
                    return st;
                // No literal run is empty, and no run reaches past the stream.
                if ((!m_NextZeroRun && len == 0) || len > m_RawLen - m_RunsOut)
                    return EPatchStatus::Damaged;
                m_InZeroRun = m_NextZeroRun;
                m_NextZeroRun = !m_NextZeroRun;
                m_RunLeft = len;
                continue;
            }
            size_t k = size_t(std::min<uint64_t>(n, m_RunLeft));
            if (m_InZeroRun) {
                std::memset(dst, 0, k);
            } else {
                CRunsPart& lit = m_Runs[kLiterals];
                for (size_t done = 0; done < k;) {
                    EPatchStatus st;
                    if (lit.m_Pos == lit.m_Len && (st = FillPart(lit)) != EPatchStatus::Ok)
                        return st;
                    size_t c = std::min(k - done, lit.m_Len - lit.m_Pos);
                    std::memcpy(dst + done, lit.m_Buffer + lit.m_Pos, c);
                    lit.m_Pos += c;
                    done += c;
                }
            }
            dst += k;
            n -= k;
            m_RunLeft -= k;
            m_RunsOut += k;
        }
        return EPatchStatus::Ok;
    }

    // The stream ends with a zero run, perhaps empty, and every part is used up.
    EPatchStatus FinishRuns()
    {
        if (m_RunLeft != 0)
            return EPatchStatus::Damaged;
        if (m_NextZeroRun) {
            uint64_t len;
            EPatchStatus st = ReadRunLength(m_Runs[kZeroRuns], len);
            if (st != EPatchStatus::Ok)
                return st;
            if (len != 0)
                return EPatchStatus::Damaged;
        }
        for (int i = 0; i < kRunParts; ++i) {
            CRunsPart& part = m_Runs[i];
            if (part.m_Pos != part.m_Len || part.m_Left != 0)
                return EPatchStatus::Damaged;
            EPatchStatus st = part.m_Decoder->Finish();
            if (st != EPatchStatus::Ok)
                return st;
        }
        return EPatchStatus::Ok;
    }

    uint8_t m_Codec = STREAM_CODEC_STORED;
    const uint8_t* m_In = nullptr;
    size_t m_InLen = 0;
    uint64_t m_RawLen = 0;
    uint64_t m_Produced = 0;
    ZSTD_DCtx* m_Zstd = nullptr;
    ZSTD_inBuffer m_ZIn = {nullptr, 0, 0};
    size_t m_ZRet = 1;
    lzma_stream m_Lzma = LZMA_STREAM_INIT;
    bool m_LzmaOpen = false;
    bool m_LzmaEnded = false;
    std::unique_ptr<CRunsPart[]> m_Runs;
    uint64_t m_RunLeft = 0;     // of the current run
    uint64_t m_RunsOut = 0;     // bytes the runs gave so far
    bool m_InZeroRun = true;
    bool m_NextZeroRun = true;  // the stream starts with a zero run
};

// Decodes a packed stream of exactly rawLen bytes whole. The output grows with what
// the decoder really produces, so a lying length cannot force a huge allocation.
// A stored stream is used where it lies; a packed one is decoded into out.
// reserveLimit bounds what is set aside before the decoder proves the length.
EPatchStatus UnpackStream(uint8_t codec, uint8_t props, const uint8_t* in, size_t inLen, uint64_t rawLen,
                          uint64_t reserveLimit, Bytes& out, const uint8_t*& data)
{
    out.clear();
    data = nullptr;
    if (codec == STREAM_CODEC_STORED) {
        if (inLen != rawLen)
            return EPatchStatus::Damaged;
        data = in;
        return EPatchStatus::Ok;
    }
    CStreamDecoder decoder;
    EPatchStatus st = decoder.Open(codec, props, in, inLen, rawLen);
    if (st != EPatchStatus::Ok)
        return st;
    out.reserve(size_t(std::min(rawLen, reserveLimit)));
    while (out.size() < rawLen) {
        size_t have = out.size();
        out.resize(size_t(std::min<uint64_t>(rawLen, std::max<size_t>(have * 2, 1u << 16))));
        if ((st = decoder.Read(out.data() + have, out.size() - have)) != EPatchStatus::Ok)
            return st;
    }
    if ((st = decoder.Finish()) != EPatchStatus::Ok)
        return st;
    data = out.data();
    return EPatchStatus::Ok;
}

// Hashes a buffer on a second thread while it is being filled front to back:
// Advance() publishes how much is written, Finish() waits for the digest.
class CTrailingDigest {
public:
    explicit CTrailingDigest(const Bytes& buffer) : m_Buffer(buffer)
    {
        try {
            m_Thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
        }
    }
    ~CTrailingDigest() { Stop(); }

    void Advance(uint64_t ready)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Ready = ready;
        m_Wake.notify_one();
    }

    // The digest of the first len bytes, false when hashing failed.
    bool Finish(uint64_t len, uint8_t out[kDigestSize])
    {
        if (!m_Thread.joinable())
            return Digest(m_Buffer.data(), size_t(len), out);
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Ready = len;
            m_Done = true;
            m_Wake.notify_one();
        }
        m_Thread.join();
        if (!m_Ok || m_Hashed != len)
            return false;
        std::memcpy(out, m_Digest, kDigestSize);
        return true;
    }

private:
    void Stop()
    {
        if (!m_Thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Done = true;
            m_Abandon = true;
            m_Wake.notify_one();
        }
        m_Thread.join();
    }

    void Run()
    {
        try {
            CryptoPP::RIPEMD160 h;
            for (;;) {
                uint64_t ready;
                bool done;
                {
                    std::unique_lock<std::mutex> lock(m_Lock);
                    m_Wake.wait(lock, [&] { return m_Done || m_Ready > m_Hashed; });
                    if (m_Abandon)
                        return;
                    ready = m_Ready;
                    done = m_Done;
                }
                if (ready > m_Hashed) {
                    h.Update(m_Buffer.data() + m_Hashed, size_t(ready - m_Hashed));
                    m_Hashed = ready;
                }
                if (done) {
                    h.Final(m_Digest);
                    m_Ok = true;
                    return;
                }
            }
        } catch (...) {
            m_Ok = false;
        }
    }

    const Bytes& m_Buffer;
    std::thread m_Thread;
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    uint64_t m_Ready = 0;
    uint64_t m_Hashed = 0;
    bool m_Done = false;
    bool m_Abandon = false;
    bool m_Ok = false;
    uint8_t m_Digest[kDigestSize] = {};
};

// The whole new file in one buffer, allocated at the first write (a damaged
// payload is mostly refused before that). With digest, the buffer's digest
// trails the decoder on a thread of its own.
class CMemorySink : public CApplySink {
public:
    CMemorySink(Bytes& out, uint64_t len, bool digest) : m_Out(out), m_Len(len)
    {
        if (digest)
            m_Digest.emplace(m_Out);
    }
    uint8_t* Space(size_t want, size_t& got) override
    {
        if (!m_Sized) {
            m_Out.resize(size_t(m_Len));
            m_Sized = true;
        }
        got = std::min(want, m_Out.size() - m_Pos);
        return m_Out.data() + m_Pos;
    }
    EPatchStatus Commit(size_t n) override
    {
        m_Pos += n;
        if (m_Digest && m_Pos - m_Published >= kDigestStep) {
            m_Digest->Advance(m_Pos);
            m_Published = m_Pos;
        }
        return EPatchStatus::Ok;
    }
    EPatchStatus FinishDigest(uint8_t out[kDigestSize]) override
    {
        bool ok = m_Digest ? m_Digest->Finish(m_Pos, out) : Digest(m_Out.data(), m_Pos, out);
        return ok ? EPatchStatus::Ok : EPatchStatus::NoMemory;
    }

private:
    static constexpr size_t kDigestStep = size_t(1) << 20;
    Bytes& m_Out;
    uint64_t m_Len;
    bool m_Sized = false;
    size_t m_Pos = 0;
    size_t m_Published = 0;
    std::optional<CTrailingDigest> m_Digest;
};

EPatchStatus ApplySuffix(const uint8_t* payload, size_t payloadLen, const uint8_t* old, size_t oldLen,
                         uint64_t newLen, const CApplyOptions& options, CApplySink& out)
{
    if (payloadLen < 3 * kStreamDescSize)
        return EPatchStatus::Damaged;
    struct {
        uint8_t codec, props;
        uint64_t raw, packed;
    } d[3];
    const uint8_t* p = payload;
    uint64_t packedTotal = 0;
    for (auto& x : d) {
        x.codec = p[0];
        x.props = p[1];
        x.raw = GetU64(p + 2);
        x.packed = GetU64(p + 10);
        p += kStreamDescSize;
        if (x.packed > payloadLen)
            return EPatchStatus::Damaged;
        packedTotal += x.packed;
    }
    if (packedTotal != payloadLen - 3 * kStreamDescSize)
        return EPatchStatus::Damaged;
    // Differences and unmatched bytes make up the new file exactly.
    if (d[1].raw > newLen || d[2].raw > newLen || d[1].raw + d[2].raw != newLen)
        return EPatchStatus::Damaged;
    // Three varints of at most 10 bytes per run; no run is empty.
    if (d[0].raw > 30 * (newLen + 1))
        return EPatchStatus::Damaged;
    Bytes ctrlBuf;
    const uint8_t* ctrl;
    EPatchStatus st;
    uint64_t ctrlReserve = std::min<uint64_t>(d[0].raw, (1u << 20) + 64 * d[0].packed);
    if ((st = UnpackStream(d[0].codec, d[0].props, p, d[0].packed, d[0].raw, ctrlReserve, ctrlBuf, ctrl)) !=
        EPatchStatus::Ok)
        return st;
    p += d[0].packed;
    CStreamDecoder diff, extra;
    if ((st = diff.Open(d[1].codec, d[1].props, p, d[1].packed, d[1].raw)) != EPatchStatus::Ok)
        return st;
    p += d[1].packed;
    if ((st = extra.Open(d[2].codec, d[2].props, p, d[2].packed, d[2].raw)) != EPatchStatus::Ok)
        return st;

    const uint8_t* c = ctrl;
    const uint8_t* cEnd = c + d[0].raw;
    uint64_t newPos = 0;
    int64_t oldPos = 0;
    uint64_t nextReport = kProgressStep;
    constexpr size_t kChunk = 1u << 16;
    while (c != cEnd) {
        uint64_t diffLen, extraLen, seekZ;
        if (!GetVarint(c, cEnd, diffLen) || !GetVarint(c, cEnd, extraLen) || !GetVarint(c, cEnd, seekZ))
            return EPatchStatus::Damaged;
        if (diffLen > newLen - newPos)
            return EPatchStatus::Damaged;
        if (oldPos < 0 || uint64_t(oldPos) > oldLen || diffLen > oldLen - uint64_t(oldPos))
            return EPatchStatus::Damaged;
        // Differences are decoded straight into the output and the old bytes
        // added onto them, a chunk at a time.
        const uint8_t* src = old + oldPos;
        for (uint64_t done = 0; done < diffLen;) {
            size_t n = 0;
            uint8_t* o = out.Space(size_t(std::min<uint64_t>(kChunk, diffLen - done)), n);
            if (n == 0)
                return EPatchStatus::Damaged;
            if ((st = diff.Read(o, n)) != EPatchStatus::Ok)
                return st;
            for (size_t i = 0; i < n; ++i)
                o[i] = uint8_t(src[done + i] + o[i]);
            if ((st = out.Commit(n)) != EPatchStatus::Ok)
                return st;
            done += n;
        }
        newPos += diffLen;
        if (extraLen > newLen - newPos)
            return EPatchStatus::Damaged;
        for (uint64_t done = 0; done < extraLen;) {
            size_t n = 0;
            uint8_t* o = out.Space(size_t(std::min<uint64_t>(kChunk, extraLen - done)), n);
            if (n == 0)
                return EPatchStatus::Damaged;
            if ((st = extra.Read(o, n)) != EPatchStatus::Ok || (st = out.Commit(n)) != EPatchStatus::Ok)
                return st;
            done += n;
        }
        newPos += extraLen;
        int64_t seek = UnZigZag(seekZ);
        // oldPos stays within [-2^62, 2^62] so the addition cannot overflow.
        if (seek > (int64_t(1) << 62) || seek < -(int64_t(1) << 62))
            return EPatchStatus::Damaged;
        oldPos += int64_t(diffLen) + seek;
        if (oldPos > (int64_t(1) << 62) || oldPos < -(int64_t(1) << 62))
            return EPatchStatus::Damaged;
        if (options.m_Progress && newPos >= nextReport) {
            nextReport = newPos + kProgressStep;
            if (!options.m_Progress(newPos, newLen))
                return EPatchStatus::Cancelled;
        }
    }
    if (newPos != newLen)
        return EPatchStatus::Damaged;
    if ((st = diff.Finish()) != EPatchStatus::Ok || (st = extra.Finish()) != EPatchStatus::Ok)
        return st;
    return EPatchStatus::Ok;
}

bool BuildZstdRef(const uint8_t* old, size_t oldLen, const uint8_t* nw, size_t newLen, int level,
                  Bytes& out)
{
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx)
        return false;
    unsigned wlog = WindowLogFor(uint64_t(oldLen) + newLen);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1);
    FitZstdTables(cctx, level, newLen, oldLen, wlog);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
    bool ok = ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, old, oldLen)) == 0;
    if (ok) {
        out.resize(ZSTD_compressBound(newLen));
        size_t n = ZSTD_compress2(cctx, out.data(), out.size(), nw, newLen);
        ok = !ZSTD_isError(n);
        if (ok)
            out.resize(n);
    }
    ZSTD_freeCCtx(cctx);
    return ok;
}

EPatchStatus ApplyZstdRef(const uint8_t* payload, size_t payloadLen, const uint8_t* old, size_t oldLen,
                          uint64_t newLen, const CApplyOptions& options, CApplySink& out)
{
    unsigned long long declared = ZSTD_getFrameContentSize(payload, payloadLen);
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN || declared != newLen)
        return EPatchStatus::Damaged;
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    if (!dctx)
        return EPatchStatus::NoMemory;
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, int(WindowLogFor(uint64_t(oldLen) + newLen)));
    EPatchStatus st = EPatchStatus::Ok;
    if (ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, old, oldLen)))
        st = EPatchStatus::NoMemory;
    if (st == EPatchStatus::Ok) {
        ZSTD_inBuffer ib = {payload, payloadLen, 0};
        uint64_t produced = 0;
        uint64_t nextReport = kProgressStep;
        size_t ret = 1;
        // Feed the frame in slices so progress and cancel get their turn.
        while (ret != 0) {
            size_t room = 0;
            uint8_t* o = out.Space(size_t(1) << 17, room);
            ZSTD_outBuffer ob = {o, room, 0};
            size_t sliceEnd = std::min(payloadLen, ib.pos + (size_t(1) << 16));
            ZSTD_inBuffer slice = {payload, sliceEnd, ib.pos};
            size_t beforeIn = ib.pos;
            ret = ZSTD_decompressStream(dctx, &ob, &slice);
            ib.pos = slice.pos;
            if (ZSTD_isError(ret)) {
                st = EPatchStatus::Damaged;
                break;
            }
            if (ob.pos && (st = out.Commit(ob.pos)) != EPatchStatus::Ok)
                break;
            produced += ob.pos;
            if (ret != 0 && ob.pos == 0 && ib.pos == beforeIn && (ib.pos == payloadLen || room == 0)) {
                st = EPatchStatus::Damaged;   // truncated, or more output than declared
                break;
            }
            if (options.m_Progress && produced >= nextReport) {
                nextReport = produced + kProgressStep;
                if (!options.m_Progress(produced, newLen)) {
                    st = EPatchStatus::Cancelled;
                    break;
                }
            }
        }
        if (st == EPatchStatus::Ok && (produced != newLen || ib.pos != payloadLen))
            st = EPatchStatus::Damaged;
    }
    ZSTD_freeDCtx(dctx);
    return st;
}

EPatchStatus ApplyPayloadImpl(uint8_t method, const uint8_t* payload, size_t payloadLen, const uint8_t* oldData,
                              size_t oldLen, uint64_t newLen, const CApplyOptions& options,
                              CApplySink& out)
{
    if (newLen > options.m_MaxNewLen || newLen > std::numeric_limits<size_t>::max() / 2)
        return EPatchStatus::Damaged;
    switch (method) {
    case PATCH_METHOD_SUFFIX:
        return ApplySuffix(payload, payloadLen, oldData, oldLen, newLen, options, out);
    case PATCH_METHOD_ZSTDREF:
        return ApplyZstdRef(payload, payloadLen, oldData, oldLen, newLen, options, out);
    default:
        return EPatchStatus::Damaged;
    }
}

// A stream of 2 MiB or more (other than the difference stream, which has its own layout) is
// packed with one LZMA layout only: the one that packs a sample from its middle smaller.
// Packing such a stream whole with every layout took three quarters of the build's time on a
// 4.7 MB library pair, and the sample picked the winner. On shorter streams the sample costs
// about what it saves: every LZMA run clears its match finder first.
constexpr size_t kLayoutSample = size_t(256) << 10;

bool LayoutSampled(size_t rawLen) { return rawLen >= (size_t(2) << 20); }

using CLayoutChoice = bool[3][kLzmaTrials];

// Unmatched bytes that are themselves compressed (a compressed file's new content) do not pack:
// LZMA took 0.05% off such a stream of 250 KB, at two fifths of the build's processor time. A
// stream of at least kPackCheckMin that the fastest zstd level cannot shrink by one part in
// kPackCheckGain is stored without trials.
constexpr size_t kPackCheckMin = size_t(64) << 10;
constexpr size_t kPackCheckGain = 100;

bool WorthPacking(const Bytes& raw)
{
    if (raw.size() < kPackCheckMin)
        return true;
    Bytes probe;
    return !PackZstd(raw, 1, probe) || probe.size() < raw.size() - raw.size() / kPackCheckGain;
}

void ChooseLayouts(const CSuffixStreams& s, ELzmaEffort effort, CLayoutChoice& use, unsigned threads)
{
    const Bytes* raws[3] = {&s.m_Ctrl, &s.m_Diff, &s.m_Extra};
    size_t sampled[3][kLzmaTrials] = {};
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < 3; ++i) {
        // The difference stream has a layout of its own and is always packed.
        const bool worth = i != kDiffStream && WorthPacking(*raws[i]);
        for (size_t t = 0; t < kLzmaTrials; ++t) {
            use[i][t] = i == kDiffStream ? t == kDiffLayout : worth;
            if (!worth || !LayoutSampled(raws[i]->size()))
                continue;
            jobs.push_back([&, i, t] {
                const Bytes& raw = *raws[i];
                size_t begin = (raw.size() - kLayoutSample) / 2;
                const uint32_t* l = kLzmaLayouts[t];
                Bytes out;
                uint8_t props = 0;
                sampled[i][t] = PackLzma(raw.data() + begin, kLayoutSample, LzmaDictFor(kLayoutSample), l[0], l[1],
                                         l[2], effort, out, props)
                                    ? out.size()
                                    : SIZE_MAX;
            });
        }
    }
    RunTogether(jobs, threads);
    for (int i = 0; i < 3; ++i) {
        if (!LayoutSampled(raws[i]->size()) || i == kDiffStream || !use[i][0])
            continue;
        size_t best = 0;
        for (size_t t = 1; t < kLzmaTrials; ++t)
            if (sampled[i][t] < sampled[i][best])
                best = t;
        for (size_t t = 0; t < kLzmaTrials; ++t)
            use[i][t] = t == best;
    }
}

// The trials run on no more threads than they have this many bytes to pack each, so that a thread
// packs several short streams with one encoder (see CThreadEncoder): on 180 KB library pairs, a
// thread per trial took 40% more processor time for 5% less wall time.
constexpr size_t kTrialBytesPerThread = size_t(32) << 10;

// The packing trials of the three streams of a suffix diff, as jobs that fill trials; returns
// the bytes they pack.
size_t AddSuffixTrials(const CSuffixStreams& s, ELzmaEffort effort, const CLayoutChoice& use,
                       CStreamTrial (&trials)[3][kStreamTrials], std::vector<std::function<void()>>& jobs)
{
    const Bytes* raws[3] = {&s.m_Ctrl, &s.m_Diff, &s.m_Extra};
    size_t work = 0;
    // The difference stream as runs, or whole, or both (see kDenseRunSpacing).
    CStreamTrial& runs = trials[kDiffStream][kRunsTrial];
    const size_t diffLen = s.m_Diff.size();
    const bool dense = SplitRuns(s.m_Diff, runs.m_RunParts) > diffLen / kDenseRunSpacing;
    const bool diffWhole = dense || diffLen <= kDiffBothMax;
    const bool diffRuns = !dense || diffLen <= kDiffBothMax;
    if (!diffRuns) {
        for (Bytes& part : runs.m_RunParts)
            Bytes().swap(part);   // counted, not packed
    }
    for (int i = 0; i < 3; ++i) {
        for (size_t t = 0; t < kStreamTrials && !raws[i]->empty(); ++t) {
            if (t < kLzmaTrials ? !use[i][t] || (i == kDiffStream && !diffWhole) : i != kDiffStream || !diffRuns)
                continue;
            size_t pieces = PiecesFor(raws[i]->size());
            if (t == kRunsTrial) {
                runs.m_Codec = STREAM_CODEC_RUNS;
                pieces = 3;
                for (const Bytes& part : runs.m_RunParts)
                    work += part.size();
            } else {
                trials[i][t].m_Pieces.resize(pieces);
                trials[i][t].m_PieceOk.assign(pieces, 0);
                work += raws[i]->size();
            }
            uint32_t maxDict = i == kDiffStream ? kDiffDict : UINT32_MAX;
            for (size_t k = 0; k < pieces; ++k)
                jobs.push_back([&trials, raws, i, t, k, effort, maxDict] {
                    RunStreamTrial(*raws[i], t, k, effort, maxDict, trials[i][t]);
                });
        }
    }
    return work;
}

// The suffix method's payload from its streams and their finished trials.
void AppendSuffixPayload(const CSuffixStreams& s, CStreamTrial (&trials)[3][kStreamTrials], Bytes& payload)
{
    const Bytes* raws[3] = {&s.m_Ctrl, &s.m_Diff, &s.m_Extra};
    CPackedStream packed[3];
    for (int i = 0; i < 3; ++i) {
        for (auto& t : trials[i])
            t.Join();
        packed[i] = PickSmallest(*raws[i], trials[i]);
    }
    for (int i = 0; i < 3; ++i)
        PutStreamDesc(payload, packed[i], raws[i]->size());
    for (auto& p : packed)
        payload.insert(payload.end(), p.m_Data.begin(), p.m_Data.end());
}

void WriteContainer(const CPatchHeader& h, const Bytes& payload, Bytes& out)
{
    out.clear();
    out.insert(out.end(), kMagic, kMagic + 4);
    PutU16(out, h.m_Version);
    out.push_back(h.m_Method);
    out.push_back(0);
    PutU16(out, uint16_t(h.m_Name.size()));
    out.insert(out.end(), h.m_Name.begin(), h.m_Name.end());
    PutU64(out, h.m_OldLen);
    out.insert(out.end(), h.m_OldDigest, h.m_OldDigest + kDigestSize);
    PutU64(out, h.m_NewLen);
    out.insert(out.end(), h.m_NewDigest, h.m_NewDigest + kDigestSize);
    PutU64(out, payload.size());
    PutU32(out, lzma_crc32(out.data(), out.size(), 0));
    out.insert(out.end(), payload.begin(), payload.end());
}


}  // namespace

const char* PatchStatusName(EPatchStatus status)
{
    switch (status) {
    case EPatchStatus::Ok: return "ok";
    case EPatchStatus::Identical: return "files are identical";
    case EPatchStatus::BadArgs: return "invalid arguments";
    case EPatchStatus::Io: return "file input/output error";
    case EPatchStatus::NoMemory: return "out of memory";
    case EPatchStatus::DiskFull: return "disk full";
    case EPatchStatus::Damaged: return "patch file damaged";
    case EPatchStatus::WrongOld: return "file to patch is not the expected version";
    case EPatchStatus::UnsafeName: return "patch names a file outside the target directory";
    case EPatchStatus::RenameFailed: return "renaming the patched file failed";
    case EPatchStatus::Cancelled: return "cancelled";
    }
    return "unknown";
}

bool Digest(const uint8_t* data, size_t len, uint8_t out[kDigestSize])
{
    try {
        CryptoPP::RIPEMD160 h;
        // Update takes size_t; hand it bounded pieces all the same.
        const size_t kPiece = size_t(1) << 30;
        while (len > kPiece) {
            h.Update(data, kPiece);
            data += kPiece;
            len -= kPiece;
        }
        h.Update(data, len);
        h.Final(out);
        return true;
    } catch (...) {
        return false;
    }
}

bool IsSafeRelativeName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '/')
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos ||
            part.find('\\') != std::string::npos)
            return false;
        start = end + 1;
    }
    return true;
}

EPatchStatus BuildPatch(const uint8_t* oldData, size_t oldLen, const uint8_t* newData, size_t newLen,
                        const std::string& name, const CBuildOptions& options, Bytes& out,
                        CBuildStats* stats)
{
    out.clear();
    if (!IsSafeRelativeName(name))
        return EPatchStatus::UnsafeName;
    if (oldLen == newLen && (oldLen == 0 || std::memcmp(oldData, newData, oldLen) == 0))
        return EPatchStatus::Identical;
    static const uint8_t kNone = 0;
    if (!oldData)
        oldData = &kNone;
    if (!newData)
        newData = &kNone;
    CBuildStats local;
    CBuildStats& st = stats ? *stats : local;
    st = CBuildStats{};
    try {
        CPatchHeader h;
        h.m_Name = name;
        h.m_OldLen = oldLen;
        h.m_NewLen = newLen;

        // The suffix method's diff first, then its packing trials side by side, and the zstd-ref
        // method beside the trials (not beside the diff, which is much shorter) where it has a
        // chance: old files too large to index, content the diff mostly could not match
        // (compressed files), and small barely changed files, where it wins by a few bytes.
        // Elsewhere it never won on real update pairs and cost a fifth of the build.
        const bool trySuffix = options.m_AllowSuffix && oldLen <= options.m_MaxIndexedOld;
        Bytes best, z;
        bool diffOk = false, zOk = false;
        CSuffixStreams s;
        // As a side trial on a small file, level 12 costs 5 bytes more than 19 and a third of
        // the build time less (700 KB library pair).
        const bool sideTrial = trySuffix && newLen < kSmallNew;
        int zrefLevel = sideTrial ? std::min(options.m_ZstdLevel, kSideTrialZstdLevel) : options.m_ZstdLevel;
        auto zstdRef = [&] { zOk = BuildZstdRef(oldData, oldLen, newData, newLen, zrefLevel, z); };
        // The two digests are taken beside the diff, not before it.
        bool oldDigestOk = false, newDigestOk = false;
        std::vector<std::function<void()>> jobs;
        if (trySuffix)
            jobs.push_back([&] { diffOk = DiffSuffix(oldData, oldLen, newData, newLen, s); });
        jobs.push_back([&] { oldDigestOk = Digest(oldData, oldLen, h.m_OldDigest); });
        jobs.push_back([&] { newDigestOk = Digest(newData, newLen, h.m_NewDigest); });
        RunTogether(jobs, options.m_Threads);
        if (!oldDigestOk || !newDigestOk)
            return EPatchStatus::NoMemory;

        const bool barelyChanged = diffOk && ChangedBytes(s) <= newLen / kBarelyChanged;
        // Without the suffix method the reference method is the fallback, allowed or not.
        const bool tryZstdRef =
            !diffOk || (options.m_AllowZstdRef && (s.m_Extra.size() > newLen / 4 || (sideTrial && barelyChanged)));
        if (barelyChanged)
            zrefLevel = std::min(zrefLevel, kBarelyChangedZstdLevel);
        jobs.clear();
        // The longest job first, so it never starts last.
        if (tryZstdRef)
            jobs.push_back(zstdRef);
        CStreamTrial trials[3][kStreamTrials];
        CLayoutChoice use;
        size_t work = tryZstdRef ? newLen : 0;
        if (diffOk) {
            const ELzmaEffort effort = barelyChanged ? ELzmaEffort::Light : ELzmaEffort::Strongest;
            ChooseLayouts(s, effort, use, options.m_Threads);
            work += AddSuffixTrials(s, effort, use, trials, jobs);
        }
        const size_t cores = options.m_Threads ? options.m_Threads : std::max(1u, std::thread::hardware_concurrency());
        RunTogether(jobs, unsigned(std::clamp<size_t>(work / kTrialBytesPerThread, 1, cores)));
        if (diffOk) {
            AppendSuffixPayload(s, trials, best);
            h.m_Method = PATCH_METHOD_SUFFIX;
            st.m_SuffixSize = best.size();
        }
        if (zOk) {
            st.m_ZstdRefSize = z.size();
            if (h.m_Method == 0 || z.size() < best.size()) {
                best.swap(z);
                h.m_Method = PATCH_METHOD_ZSTDREF;
            }
        }
        if (h.m_Method == 0)
            return EPatchStatus::NoMemory;
        st.m_Method = h.m_Method;
        WriteContainer(h, best, out);
        return EPatchStatus::Ok;
    } catch (const std::bad_alloc&) {
        out.clear();
        return EPatchStatus::NoMemory;
    } catch (const std::system_error&) {
        out.clear();
        return EPatchStatus::NoMemory;
    }
}

EPatchStatus ParsePatchHeader(const uint8_t* patch, size_t len, CPatchHeader& h)
{
    if (len < 10 || std::memcmp(patch, kMagic, 4) != 0)
        return EPatchStatus::Damaged;
    h.m_Version = GetU16(patch + 4);
    h.m_Method = patch[6];
    if (h.m_Version != kPatchFormatVersion || patch[7] != 0)
        return EPatchStatus::Damaged;
    size_t nameLen = GetU16(patch + 8);
    if (nameLen > kMaxNameLength || len < 10 + nameLen + kFixedTail)
        return EPatchStatus::Damaged;
    h.m_Name.assign(reinterpret_cast<const char*>(patch + 10), nameLen);
    const uint8_t* p = patch + 10 + nameLen;
    h.m_OldLen = GetU64(p);
    std::memcpy(h.m_OldDigest, p + 8, kDigestSize);
    p += 8 + kDigestSize;
    h.m_NewLen = GetU64(p);
    std::memcpy(h.m_NewDigest, p + 8, kDigestSize);
    p += 8 + kDigestSize;
    h.m_PayloadLen = GetU64(p);
    p += 8;
    uint32_t crc = GetU32(p);
    p += 4;
    h.m_HeaderLen = size_t(p - patch);
    if (lzma_crc32(patch, h.m_HeaderLen - 4, 0) != crc)
        return EPatchStatus::Damaged;
    if (h.m_PayloadLen != len - h.m_HeaderLen)
        return EPatchStatus::Damaged;
    if (h.m_Method != PATCH_METHOD_SUFFIX && h.m_Method != PATCH_METHOD_ZSTDREF)
        return EPatchStatus::Damaged;
    return EPatchStatus::Ok;
}

EPatchStatus ApplyPayload(uint8_t method, const uint8_t* payload, size_t payloadLen, const uint8_t* oldData,
                          size_t oldLen, uint64_t newLen, const CApplyOptions& options, Bytes& out)
{
    static const uint8_t kNone = 0;
    if (!oldData)
        oldData = &kNone;
    if (!payload)
        payload = &kNone;
    out.clear();
    try {
        CMemorySink sink(out, newLen, false);
        EPatchStatus st = ApplyPayloadImpl(method, payload, payloadLen, oldData, oldLen, newLen, options, sink);
        if (st != EPatchStatus::Ok)
            out.clear();
        return st;
    } catch (const std::bad_alloc&) {
        out.clear();
        return EPatchStatus::NoMemory;
    } catch (const std::length_error&) {
        out.clear();
        return EPatchStatus::NoMemory;
    }
}

EPatchStatus ApplyPatchToSink(const uint8_t* patch, size_t len, const uint8_t* oldData, size_t oldLen,
                              const CApplyOptions& options, CApplySink& out, CPatchHeader& h)
{
    EPatchStatus st = ParsePatchHeader(patch, len, h);
    if (st != EPatchStatus::Ok)
        return st;
    if (!IsSafeRelativeName(h.m_Name))
        return EPatchStatus::UnsafeName;
    static const uint8_t kNone = 0;
    if (!oldData)
        oldData = &kNone;
    if (h.m_OldLen != oldLen)
        return EPatchStatus::WrongOld;
    // The old file's digest is taken on a second thread while the payload is
    // decoded; nothing leaves this function before it has been compared.
    uint8_t oldDigest[kDigestSize];
    bool oldDigestOk = false;
    std::thread digester;
    try {
        digester = std::thread([&] { oldDigestOk = Digest(oldData, oldLen, oldDigest); });
    } catch (const std::system_error&) {
        oldDigestOk = Digest(oldData, oldLen, oldDigest);
    }
    try {
        st = ApplyPayloadImpl(h.m_Method, patch + h.m_HeaderLen, size_t(h.m_PayloadLen), oldData, oldLen,
                              h.m_NewLen, options, out);
    } catch (const std::bad_alloc&) {
        st = EPatchStatus::NoMemory;
    } catch (const std::length_error&) {
        st = EPatchStatus::NoMemory;
    }
    if (digester.joinable())
        digester.join();
    if (!oldDigestOk)
        return EPatchStatus::NoMemory;
    if (std::memcmp(oldDigest, h.m_OldDigest, kDigestSize) != 0)
        return EPatchStatus::WrongOld;
    if (st != EPatchStatus::Ok)
        return st;
    uint8_t digest[kDigestSize];
    if ((st = out.FinishDigest(digest)) != EPatchStatus::Ok)
        return st;
    return std::memcmp(digest, h.m_NewDigest, kDigestSize) == 0 ? EPatchStatus::Ok : EPatchStatus::Damaged;
}

EPatchStatus ApplyPatch(const uint8_t* patch, size_t len, const uint8_t* oldData, size_t oldLen,
                        const CApplyOptions& options, Bytes& out, CPatchHeader* header)
{
    out.clear();
    CPatchHeader local;
    CPatchHeader& h = header ? *header : local;
    EPatchStatus st;
    try {
        // The sink's length is only known once the header is read.
        CPatchHeader peek;
        st = ParsePatchHeader(patch, len, peek);
        if (st != EPatchStatus::Ok) {
            h = peek;
            return st;
        }
        CMemorySink sink(out, peek.m_NewLen, true);
        st = ApplyPatchToSink(patch, len, oldData, oldLen, options, sink, h);
    } catch (const std::bad_alloc&) {
        st = EPatchStatus::NoMemory;
    } catch (const std::system_error&) {
        st = EPatchStatus::NoMemory;
    }
    if (st != EPatchStatus::Ok)
        out.clear();
    return st;
}

}  // namespace zqpatch
