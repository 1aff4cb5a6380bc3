/*
 * Checks how the length-prefixed stream parser turns buffers of any size into whole messages. A
 * length below 128 takes one prefix byte, and lengths from 128 to 4096 take two with the top bit
 * set. The first tests hand buffers to the parser one at a time and look at its state, its log and
 * the lifetime of the buffers. The last three cut streams into chunks and compare the outcome with
 * a separate reference decoder, for every split of a short stream, for many two-cut splits of a
 * long one and for random ones.
 */
#include "vlpreference.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libzqbase/outputredir.h"

using namespace vlptest;

namespace {

// Feeds one buffer and returns the parser's answer; the test's own reference is dropped.
ZQRESULT Feed(CVariableLengthPrefixedTCPStreamParser& p, const Bytes& bytes, CZQTCPReadOperation** op,
              CZQTCPBuffer** keep = nullptr)
{
    CZQTCPBuffer* b = MakeBuffer(bytes.data(), bytes.size());
    ZQRESULT r = p.Parse(b, op);
    // With keep the test's reference passes to the caller, who then has to release the buffer.
    if (keep)
        *keep = b;
    else
        b->Release();
    return r;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Bytes rise by 7 and wrap at 256, so neighbours differ and a shifted or missing byte shows up.
// Filled(128, 1) begins 1, 8, 15.
Bytes Filled(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

// Log lines of the parser, captured from the default target.
std::vector<std::string> g_Lines;
// The callback is a plain function and carries no object, so the lines go into a global list.
void Capture(const char* line, int, int, int) { g_Lines.emplace_back(line); }

// Collects log lines for as long as it is in scope. It starts with an empty list, so lines from an
// earlier test do not count.
struct LogCapture {
    LogCapture()
    {
        g_Lines.clear();
        g_VerboseVar.SetValue(7);
        g_OutputRedirP->SetTargetCallback(12 + ZQOUT_DEBUGGER, &Capture);
    }
    // Takes the callback off again, so later tests no longer add to the list.
    ~LogCapture() { g_OutputRedirP->SetTargetCallback(12 + ZQOUT_DEBUGGER, (OutputPostCallback) nullptr); }
};

} // namespace

TEST(VLPParser, ThreeByteMessageWholeAndSplitOverThreeBuffers)
{
    {
        CVariableLengthPrefixedTCPStreamParser p;
        CZQTCPReadOperation* op = nullptr;
        ASSERT_EQ(Feed(p, {3, 'a', 'b', 'c'}, &op), ZQ_OK);
        Bytes m;
        ASSERT_TRUE(GatherMessage(op, m));
        EXPECT_EQ(m, Str("abc"));
        op->Destroy();
        // Parse with no buffer asks for another message from the bytes already held. Nothing is
        // left after "abc", so more data is needed.
        EXPECT_EQ(p.Parse(nullptr, &op), ZQTCP_NEEDMOREDATA);
    }
    {
        CVariableLengthPrefixedTCPStreamParser p;
        CZQTCPReadOperation* op = nullptr;
        EXPECT_EQ(Feed(p, {3}, &op), ZQTCP_NEEDMOREDATA);
        EXPECT_EQ(Feed(p, {'a'}, &op), ZQTCP_NEEDMOREDATA);
        ASSERT_EQ(Feed(p, {'b', 'c'}, &op), ZQ_OK);
        // The operation holds on to all three buffers, including the first, which had only the
        // prefix.
        EXPECT_EQ(op->GetBufferCount(), 3u);
        EXPECT_EQ(op->GetMessageLength(), 3u);
        // The prefix buffer holds nothing of the message: the message starts in the second.
        EXPECT_EQ(op->GetMessageStart(), op->GetBuffer(1)->GetData());
        Bytes m;
        ASSERT_TRUE(GatherMessage(op, m));
        EXPECT_EQ(m, Str("abc"));
        op->Destroy();
    }
}

TEST(VLPParser, TwoBytePrefixEndingABufferLeavesParserOnNextBuffer)
{
    CVariableLengthPrefixedTCPStreamParser p;
    CZQTCPReadOperation* op = nullptr;
    // 0x80 0x80 means 0 * 256 + 128 bytes. The prefix uses up its buffer completely, so the
    // message has to start in the next one.
    EXPECT_EQ(Feed(p, {0x80, 0x80}, &op), ZQTCP_NEEDMOREDATA);
    EXPECT_EQ(p.GetBytesRemaining(), 0u);
    const Bytes payload = Filled(128, 1);
    Bytes second = payload;
    // A second frame follows in the same buffer, directly behind the 128 payload bytes.
    second.insert(second.end(), {2, 'h', 'i'});
    CZQTCPBuffer* secondP = nullptr;
    ASSERT_EQ(Feed(p, second, &op, &secondP), ZQ_OK);
    EXPECT_EQ(op->GetMessageStart(), secondP->GetData());
    Bytes m;
    ASSERT_TRUE(GatherMessage(op, m));
    EXPECT_EQ(m, payload);
    op->Destroy();
    // The parser works on in the buffer that holds the rest of the stream.
    EXPECT_EQ(p.GetCurrentBuffer(), secondP);
    // The next unread byte is the prefix of "hi", at offset 128.
    EXPECT_EQ(p.GetWorkingPointer(), secondP->GetData() + 128);
    ASSERT_EQ(p.Parse(nullptr, &op), ZQ_OK);
    ASSERT_TRUE(GatherMessage(op, m));
    EXPECT_EQ(m, Str("hi"));
    op->Destroy();
    // The reference was kept until here so that the pointers compared above stay valid.
    secondP->Release();
}

TEST(VLPParser, PrefixLimitsAndBadPrefixes)
{
    LogCapture logs;
    // The top bit marks a two-byte prefix and the other 15 bits are the length: 0x90 0x00 is 16 *
    // 256 = 4096 and 0x90 0x01 is 4097. Lengths below 128 are refused in this form, which leaves
    // each length a single valid spelling.
    struct Case {
        Bytes prefix;
        ZQRESULT want;
        const char* logged;
    } cases[] = {
        {{0x80, 0x80}, ZQTCP_NEEDMOREDATA, nullptr}, // 128: waits for its payload
        {{0x90, 0x00}, ZQTCP_NEEDMOREDATA, nullptr}, // 4096 is the largest
        {{0x80, 0x7F},
         ZQTCP_STREAMCORRUPTED,
         "CVariableLengthPrefixedTCPStreamParser::Parse(): Message with 2-byte length prefix is short enough (127 "
         "bytes) to have 1-byte prefix!\n"},
        {{0x80, 0x00},
         ZQTCP_STREAMCORRUPTED,
         "CVariableLengthPrefixedTCPStreamParser::Parse(): Message with 2-byte length prefix is short enough (0 "
         "bytes) to have 1-byte prefix!\n"},
        {{0x90, 0x01},
         ZQTCP_STREAMCORRUPTED,
         "CVariableLengthPrefixedTCPStreamParser::Parse(): Message length (4097) is greater than MAX_PACKET_LEN?!?\n"},
        {{0xFF, 0xFF},
         ZQTCP_STREAMCORRUPTED,
         "CVariableLengthPrefixedTCPStreamParser::Parse(): Message length (32767) is greater than MAX_PACKET_LEN?!?\n"},
    };
    for (const auto& c : cases) {
        g_Lines.clear();
        // A new parser for each case, so no half-read frame carries over from the one before.
        CVariableLengthPrefixedTCPStreamParser p;
        CZQTCPReadOperation* op = nullptr;
        EXPECT_EQ(Feed(p, c.prefix, &op), c.want) << int(c.prefix[0]) << " " << int(c.prefix[1]);
        // The operation is only handed out with ZQ_OK; otherwise the caller's pointer stays null.
        EXPECT_EQ(op, nullptr);
        if (c.logged) {
            ASSERT_EQ(g_Lines.size(), 1u);
            EXPECT_NE(g_Lines[0].find(c.logged), std::string::npos) << g_Lines[0];
        } else {
            EXPECT_TRUE(g_Lines.empty());
        }
    }
    // The largest frame goes through whole.
    CVariableLengthPrefixedTCPStreamParser p;
    Bytes s;
    AppendFrame(s, Filled(4096, 9));
    // The frame has 4098 bytes with its prefix, so the second chunk brings the last two bytes of
    // the payload.
    EXPECT_EQ(ParseInChunks(s, {4096, 2}).messages.size(), 1u);
}

TEST(VLPParser, ZeroLengthFrameWaitsForAFurtherByte)
{
    CVariableLengthPrefixedTCPStreamParser p;
    CZQTCPReadOperation* op = nullptr;
    EXPECT_EQ(Feed(p, {0x00}, &op), ZQTCP_NEEDMOREDATA);
    // The byte 0x01 releases the empty message but is not part of it.
    ASSERT_EQ(Feed(p, {0x01}, &op), ZQ_OK);
    EXPECT_EQ(op->GetMessageLength(), 0u);
    op->Destroy();
    // The byte that released it is the next frame's prefix.
    ASSERT_EQ(Feed(p, {'z'}, &op), ZQ_OK);
    Bytes m;
    ASSERT_TRUE(GatherMessage(op, m));
    EXPECT_EQ(m, Str("z"));
    op->Destroy();
}

TEST(VLPParser, SeveralFramesInOneBufferComeOutOnePerCall)
{
    CVariableLengthPrefixedTCPStreamParser p;
    CZQTCPReadOperation* op1 = nullptr;
    CZQTCPReadOperation* op2 = nullptr;
    CZQTCPBuffer* b = nullptr;
    // The buffer holds two whole frames and the start of a third, which announces 5 bytes but has
    // only 'x'.
    ASSERT_EQ(Feed(p, {2, 'a', 'b', 1, 'c', 5, 'x'}, &op1, &b), ZQ_OK);
    ASSERT_EQ(p.Parse(nullptr, &op2), ZQ_OK);
    CZQTCPReadOperation* op3 = nullptr;
    EXPECT_EQ(p.Parse(nullptr, &op3), ZQTCP_NEEDMOREDATA);
    Bytes m;
    ASSERT_TRUE(GatherMessage(op1, m));
    EXPECT_EQ(m, Str("ab"));
    ASSERT_TRUE(GatherMessage(op2, m));
    EXPECT_EQ(m, Str("c"));
    // The shared buffer lives as long as anyone holds it.
    op1->Destroy();
    b->Release();
    // Two of the holders are gone, yet the second message must still be readable through its own
    // operation.
    ASSERT_TRUE(GatherMessage(op2, m));
    EXPECT_EQ(m, Str("c"));
    op2->Destroy();
    // The third frame's prefix is read and consumed; an empty buffer changes nothing.
    EXPECT_EQ(p.GetBytesRemaining(), 1u);
    EXPECT_EQ(Feed(p, {}, &op3), ZQTCP_NEEDMOREDATA);
    EXPECT_EQ(p.GetBytesRemaining(), 1u);
    // The message is put together from the 'x' left in the first buffer and the four new bytes.
    ASSERT_EQ(Feed(p, {'y', 'y', 'y', 'y'}, &op3), ZQ_OK);
    ASSERT_TRUE(GatherMessage(op3, m));
    EXPECT_EQ(m, Str("xyyyy"));
    op3->Destroy();
}

TEST(VLPParser, EverySplitOfShortFramesMatchesReference)
{
    Bytes s;
    AppendFrame(s, Str("abc"));
    AppendFrame(s, {});
    AppendFrame(s, Str("x"));
    AppendFrame(s, Str("yz"));
    s.push_back(4); // an unfinished frame at the end
    s.push_back('q');
    const Outcome want = ReferenceDecode(s);
    ASSERT_EQ(want.messages.size(), 4u);
    // The stream has 12 bytes and so 11 places to cut, which gives 2048 ways to split it.
    const size_t cuts = s.size() - 1;
    for (uint32_t mask = 0; mask < (1u << cuts); ++mask) {
        std::vector<size_t> sizes;
        size_t last = 0;
        for (size_t i = 0; i < cuts; ++i) {
            // Bit i stands for a cut after byte i. Mask 5 has bits 0 and 2 and gives the sizes 1
            // and 2; the rest of the stream is not listed, and mask 0 lists no size at all.
            if (mask & (1u << i)) {
                sizes.push_back(i + 1 - last);
                last = i + 1;
            }
        }
        ASSERT_EQ(ParseInChunks(s, sizes), want) << "split mask " << mask;
    }
}

TEST(VLPParser, EveryTwoCutSplitOfLongFramesMatchesReference)
{
    Bytes s;
    AppendFrame(s, Filled(128, 3));
    AppendFrame(s, Str("mid"));
    AppendFrame(s, Filled(300, 5));
    const Outcome want = ReferenceDecode(s);
    ASSERT_EQ(want.messages.size(), 3u);
    // The interesting cuts are around the prefixes; every pair of cut points up to an end there.
    for (size_t a = 0; a <= s.size(); ++a) {
        ASSERT_EQ(ParseInChunks(s, {a}), want) << a;
        // The three prefixes start at offsets 0, 130 and 134, so single steps below 140 cover all
        // of them, and beyond that a step of 37 is enough. When b equals a, the second chunk is
        // empty.
        for (size_t b = a; b <= s.size(); b += (b < 140 ? 1 : 37))
            ASSERT_EQ(ParseInChunks(s, {a, b - a}), want) << a << " " << b;
    }
}

TEST(VLPParser, LongRandomStreamsMatchReference)
{
    // The fixed seed makes each run use the same streams, so a failing round can be repeated.
    std::mt19937 rng(20240611);
    const size_t lengths[] = {0, 1, 126, 127, 128, 129, 255, 256, 4095, 4096};
    for (int round = 0; round < 200; ++round) {
        Bytes s;
        const int frames = 1 + int(rng() % 40);
        for (int f = 0; f < frames; ++f) {
            // About a third of the frames take a length from the table, which lies around the
            // change of prefix size at 128 and the limit of 4096.
            size_t n = (rng() % 3 == 0) ? lengths[rng() % 10] : size_t(rng() % 600);
            AppendFrame(s, Filled(n, uint8_t(rng())));
        }
        if (round % 4 == 3) {
            // A bad prefix somewhere after the good frames, then more frames that must be ignored.
            const Bytes bad[] = {{0x80, 0x05}, {0x90, 0x01}, {0xC0, 0x00}};
            // The three are 5 written in two bytes, 4097 and 16384: one needlessly long prefix and
            // two lengths above the limit.
            const Bytes& b = bad[rng() % 3];
            s.insert(s.end(), b.begin(), b.end());
            AppendFrame(s, Str("after"));
        }
        // Cut off part of the last frame some of the time.
        if (round % 3 == 1 && s.size() > 50)
            s.erase(s.end() - long(rng() % 50), s.end());
        std::vector<size_t> sizes;
        for (size_t used = 0; used < s.size();) {
            // One chunk in five has 0 to 3 bytes. The others have up to 63 or up to 4096, so empty
            // buffers, split prefixes and many frames in one buffer all occur.
            size_t n = rng() % 5 == 0 ? rng() % 4 : rng() % (rng() % 2 ? 64 : 4097);
            sizes.push_back(n);
            // The last size may reach past the end of the stream, as the loop stops only once the
            // sum covers it.
            used += n;
        }
        const Outcome want = ReferenceDecode(s);
        ASSERT_EQ(ParseInChunks(s, sizes), want) << "round " << round;
    }
}
