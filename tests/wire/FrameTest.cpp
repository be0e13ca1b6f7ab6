// The frame layer of the transport base over scripted bytes: exact frames
// out, hand-made frames in, the size limits and the failure texts.

#include <gtest/gtest.h>

#include <lz4.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "connection/MsgHeader.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/wire/ScriptedTransport.h"
#include "tests/wire/WireBytes.h"

using namespace zvtest;

namespace {

// Builds the message to send, while messageBytes() builds the bytes expected on the wire. Fields
// other than type, tag, address and payload stay as allocMsg() leaves them, so a test that needs a
// timeout or a context sets it afterwards.
MsgPtr makeMsg(uint8_t type, uint32_t tag, uint32_t address, const Bytes& payload)
{
    MsgPtr msg = allocMsg(static_cast<MsgType>(type), static_cast<uint32_t>(payload.size()));
    msg->tag = tag;
    msg->address = address;
    // An empty vector may return a null data(), which memcpy must not be given even for a length
    // of 0.
    if (!payload.empty())
        std::memcpy(msgPayload(msg), payload.data(), payload.size());
    return msg;
}

// Undoes the block of a sent frame. plainSize has to come from the frame's header, because a raw
// LZ4 block does not carry its own decoded size.
Bytes lz4Decompress(const uint8_t* block, size_t blockSize, size_t plainSize)
{
    Bytes plain(plainSize);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(plain.data()),
                                      static_cast<int>(blockSize), static_cast<int>(plainSize));
    // LZ4_decompress_safe returns the number of bytes written, or a negative value for a malformed
    // block, so one comparison covers both a bad block and a wrong length. It is EXPECT and not
    // ASSERT because gtest's ASSERT macros return without a value and need a void function.
    EXPECT_EQ(n, static_cast<int>(plainSize));
    return plain;
}

Bytes lz4Compress(const Bytes& plain)
{
    // The bound is the worst case for this input size, so the compression cannot run out of room.
    // The buffer is cut to the real length afterwards, since that length goes into the frame
    // header as compressedSize.
    Bytes block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(plain.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()),
                                       reinterpret_cast<char*>(block.data()), static_cast<int>(plain.size()),
                                       static_cast<int>(block.size()));
    block.resize(static_cast<size_t>(n));
    return block;
}

// Reads a little-endian number: 24 00 00 00 gives 36. The caller makes sure that four bytes exist
// from that offset on.
uint32_t u32At(const Bytes& bytes, size_t at)
{
    // The top byte is widened to unsigned first: it would otherwise be promoted to int, and a byte
    // of 0x80 or more shifted by 24 does not fit in a signed int.
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// Shared by both suites: FrameOut and FrameIn are two names for this one class. gtest builds a new
// object for each test, so flags set or lines logged by one test do not reach the next.
struct FlagsFixture : ::testing::Test
{
    ConnectionFlags flags;
    FakeApplication app;
    LogCapture log;

    // The id shows up in the logged texts as "Connection 7"; the expected strings depend on it.
    void SetUp() override { flags.connectionId = 7; }
};

using FrameOut = FlagsFixture;
using FrameIn = FlagsFixture;

} // namespace

TEST_F(FrameOut, SmallMessageIsOnePlainFrameByteForByte)
{
    ScriptedTransport transport(&app);
    transport.setConnection(nullptr, &flags);
    // The bytes within tag and address all differ, so a swapped byte order or a shifted field
    // shows up in the comparison.
    MsgPtr msg = makeMsg(16, 0x01020304, 0x0A0B0C0D, {0xAA, 0xBB, 0xCC});
    msg->timeoutMs = 3000;
    msg->context[0] = 0x11;
    msg->context[15] = 0x22;
    ASSERT_TRUE(transport.sendMsg(msg.get(), false));

    // The fixed part is 1 + 4 + 4 + 16 + 4 + 4 = 33 bytes with no padding after the one-byte type;
    // with 3 payload bytes this makes the 36 announced in the frame header. The tests below use
    // the same 33 to turn message sizes into payload sizes.
    const Bytes expected = {
        0x00, 0x00, 0x00, 0x00,                         // compressedSize 0
        0x24, 0x00, 0x00, 0x00,                         // uncompressedSize 36
        0x10,                                           // type 16
        0xB8, 0x0B, 0x00, 0x00,                         // timeoutMs 3000
        0x04, 0x03, 0x02, 0x01,                         // tag
        0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22, // context
        0x0D, 0x0C, 0x0B, 0x0A,                         // address
        0x03, 0x00, 0x00, 0x00,                         // payloadLength 3
        0xAA, 0xBB, 0xCC};
    EXPECT_EQ(transport.output, expected);
    // The header always announces more data; the body only when more
    // messages are queued.
    EXPECT_EQ(transport.moreFlags, (std::vector<bool>{true, false}));

    // The temporary message lives until the end of the full expression, so the pointer stays valid
    // throughout the send. moreFlags keeps growing across sends, hence the four entries expected
    // next.
    ASSERT_TRUE(transport.sendMsg(makeMsg(10, 0, 0, {}).get(), true));
    EXPECT_EQ(transport.moreFlags, (std::vector<bool>{true, false, true, true}));
    EXPECT_TRUE(log.lines().empty());
}

// Sends one message per case and reads the outcome from the first header field: 0 means the body
// is plain, anything else is the length of an LZ4 block. The limit is compared with the whole
// message, header included, and a message exactly at the limit still goes plain.
TEST_F(FrameOut, CompressionStartsAboveTheLimit)
{
    enum Fill
    {
        Pattern,
        Random,
        // A pattern but for random bytes where a large message is sampled
        // (2 KiB at the payload's start and at the message's middle): the
        // samples decide, and it goes plain.
        RandomAtSamples,
    };
    struct Case
    {
        const char* name;
        long limit; // -1: the default from a configuration without the key
        size_t size;
        Fill fill;
        bool compressed;
    };
    const Case cases[] = {
        {"exactly the default limit", -1, 384, Pattern, false},
        {"one byte over the default limit", -1, 385, Pattern, true},
        {"configured limit, at it", 100, 100, Pattern, false},
        {"configured limit, over it", 100, 101, Pattern, true},
        {"incompressible message below the sampled size", -1, 4000, Random, false},
        {"compressible large message", -1, 33 + 65536, Pattern, true},
        {"incompressible large message", -1, 33 + 65536, Random, false},
        {"large message incompressible where sampled", -1, 33 + 65536, RandomAtSamples, false},
        {"large message, random only between the samples", -1, 33 + 65536, RandomAtSamples, true},
    };
    // The fixed seed gives the same bytes on each run, so whether a random payload compresses does
    // not change between runs.
    std::mt19937 random(42);
    // Tells the two RandomAtSamples cases apart. The first one sets it, and any later one gets the
    // random stretch between the samples, so the order of the last two rows of the table matters.
    bool betweenSamples = false;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case has its own configuration, so a limit set for one case cannot leak into the
        // cases that expect the default.
        FakeApplication config;
        if (c.limit >= 0)
            config.set("/Transport/CompressionLimit", wxString::Format("%ld", c.limit));
        ScriptedTransport transport(&config);
        EXPECT_EQ(transport.getCompressionLimit(), c.limit >= 0 ? c.limit : 384);

        // The size in the table is that of the whole message, so it must be at least 33. For 385
        // the payload has 352 bytes.
        Bytes payload(c.size - 33);
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = c.fill == Random ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(i % 4);
        if (c.fill == RandomAtSamples)
        {
            // The payload's first 2 KiB and the 2 KiB from the message's
            // middle on; or, the second time, a random stretch between them
            // that is larger than both together.
            const size_t middle = c.size / 2 - 33;
            // Offsets here are payload offsets, 33 less than message offsets. For 65569 bytes the
            // middle is 32784 - 33 = 32751, so the random stretches are 0 to 2048 and 32751 to
            // 34799. The other layout fills 4096 to 31727, which is 27631 random bytes against
            // 4096, and touches neither sample.
            std::vector<std::pair<size_t, size_t>> stretches = {{0, 2048}, {middle, middle + 2048}};
            if (betweenSamples)
                stretches = {{4096, middle - 1024}};
            for (const auto& stretch : stretches)
                for (size_t i = stretch.first; i < stretch.second; ++i)
                    payload[i] = static_cast<uint8_t>(random());
            betweenSamples = true;
        }
        const Bytes plain = messageBytes(24, 9, 5, payload);
        ASSERT_TRUE(transport.sendMsg(makeMsg(24, 9, 5, payload).get(), false));

        const Bytes& out = transport.output;
        ASSERT_GE(out.size(), 8u);
        // The second field holds the decoded size in both forms, so it is checked before looking
        // at whether the body was compressed.
        EXPECT_EQ(u32At(out, 4), c.size);
        if (c.compressed)
        {
            const uint32_t compressedSize = u32At(out, 0);
            EXPECT_GT(compressedSize, 0u);
            EXPECT_LT(compressedSize, c.size);
            // This has to stop the test on failure: the decompression below reads compressedSize
            // bytes from offset 8 and would run past a shorter output.
            ASSERT_EQ(out.size(), 8 + compressedSize);
            EXPECT_EQ(lz4Decompress(out.data() + 8, compressedSize, c.size), plain);
        }
        else
        {
            EXPECT_EQ(u32At(out, 0), 0u);
            EXPECT_EQ(Bytes(out.begin() + 8, out.end()), plain);
        }
    }
}

TEST_F(FrameOut, SizeLimitOnSending)
{
    // 33 + 52,428,767 = 52,428,800 bytes: the largest message that is sent.
    ScriptedTransport transport(&app);
    transport.setConnection(nullptr, &flags);
    MsgPtr largest = allocMsg(MsgType::BulkIntTransfer, 52428767);
    ASSERT_TRUE(transport.sendMsg(largest.get(), false));
    // Frees about 50 MiB before the next message of that size is allocated.
    largest.reset();
    // Only the uncompressed size is looked at, which is the same whether or not the body was
    // compressed.
    EXPECT_EQ(u32At(transport.output, 4), 52428800u);
    EXPECT_FALSE(flags.error.load());

    // One byte more is refused, logged and flagged; the caller keeps it.
    transport.output.clear();
    // One payload byte more makes 33 + 52428768 = 52428801, the number in the logged text. The
    // output stays empty, so the refusal comes before even the frame header is written.
    const MsgPtr tooBig = allocMsg(MsgType::BulkIntTransfer, 52428768);
    EXPECT_FALSE(transport.sendMsg(tooBig.get(), false));
    EXPECT_TRUE(transport.output.empty());
    EXPECT_TRUE(flags.error.load());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Msg too big (52428801 bytes) to send!");
    EXPECT_EQ(lines[0].level, wxLOG_Error);
}

// Makes one chosen write of a send fail and compares the whole log. A result of 0 stands for an
// orderly close by the peer; for -1 the errno value selects the text. Failures in the header write
// are told apart by "size" in the text.
TEST_F(FrameOut, WriteFailuresAreLoggedByStageAndCause)
{
    struct Case
    {
        int call; // 1 = frame header, 2 = body
        int result;
        int error;
        bool secure;
        bool rxEnded;
        const char* expected; // empty: nothing logged
    };
    const Case cases[] = {
        {1, 0, 0, false, false, "Connection 7 remotely disconnected gracefully (tx size)"},
        {2, 0, 0, false, false, "Connection 7 remotely disconnected gracefully (tx)"},
        {1, -1, ECONNRESET, false, false, "Connection 7 remotely disconnected abruptly (tx size)"},
        {2, -1, ECONNRESET, false, false, "Connection 7 remotely disconnected abruptly (tx)"},
        {1, -1, EINTR, false, false, "Connection 7 socket closed (tx size)"},
        {2, -1, EINTR, false, false, "Connection 7 socket closed (tx)"},
        {1, -1, 0, false, false, "Connection 7 closed (tx size)"},
        {2, -1, 0, false, false, "Connection 7 closed (tx)"},
        {1, -1, EPIPE, false, false, "Connection 7 sending msg size didnt complete due to error 32, Broken pipe"},
        {2, -1, EPIPE, false, false, "Connection 7 sending msg didnt complete due to error 32, Broken pipe"},
        // A TLS transport shows its last TLS error instead of errno.
        {2, -1, EPIPE, true, false, "Connection 7 sending msg didnt complete due to error -80, Broken pipe"},
        // The receive side already ended: the connection is going down.
        {2, -1, ECONNRESET, false, true, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        log.clear();
        // Each case needs its own flags: rxEnded silences the log, and a state left by one failed
        // send could change what the next one reports.
        ConnectionFlags caseFlags;
        caseFlags.connectionId = 7;
        caseFlags.rxEnded = c.rxEnded;
        ScriptedTransport transport(&app, c.secure);
        transport.setConnection(nullptr, &caseFlags);
        // Set for the plain cases too, so their "error 32" shows that a transport without TLS
        // reports errno and ignores this value.
        transport.sslError = -80;
        transport.failWrite(c.call, c.result, c.error);
        // A message without payload has 33 bytes, far below the compression limit, so it goes out
        // as one header write and one body write, which are calls 1 and 2 of the table.
        EXPECT_FALSE(transport.sendMsg(makeMsg(10, 0, 0, {}).get(), false));
        const auto texts = log.texts();
        if (c.expected[0])
            EXPECT_EQ(texts, std::vector<std::string>{c.expected});
        else
            EXPECT_TRUE(texts.empty());
    }
}

TEST_F(FrameIn, PlainAndCompressedFramesGiveTheMessage)
{
    const Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Bytes plain = messageBytes(39, 0x55667788, 42, payload, -1, 0, 0x5A);
    // The message has only 43 bytes, which the sending side would leave plain by default. On
    // receiving, compressedSize alone decides, so a small LZ4 frame must be decoded as well.
    const Bytes block = lz4Compress(plain);
    const struct
    {
        const char* name;
        Bytes stream;
        // The most bytes a single read hands over; SIZE_MAX sets no limit.
        size_t chunk;
    } cases[] = {
        {"plain frame", frameBytes(0, static_cast<uint32_t>(plain.size()), plain), SIZE_MAX},
        {"plain frame arriving a byte at a time", frameBytes(0, static_cast<uint32_t>(plain.size()), plain), 1},
        {"LZ4 frame", frameBytes(static_cast<uint32_t>(block.size()), static_cast<uint32_t>(plain.size()), block),
         SIZE_MAX},
        {"LZ4 frame in three-byte pieces",
         frameBytes(static_cast<uint32_t>(block.size()), static_cast<uint32_t>(plain.size()), block), 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedTransport transport(&app);
        transport.setConnection(nullptr, &flags);
        transport.addInput(c.stream, c.chunk);
        transport.readAhead = c.chunk == 3; // through the read-ahead buffer
        MsgPtr msg = transport.readMsg();
        ASSERT_TRUE(msg);
        // The unary plus gives the macro a copy of the field rather than a reference into the
        // message, where tag sits at the unaligned offset 5. It also turns the one-byte type into
        // an int, so a failure prints a number and not a character.
        EXPECT_EQ(+msg->type, 39);
        EXPECT_EQ(+msg->tag, 0x55667788u);
        EXPECT_EQ(+msg->address, 42u);
        EXPECT_EQ(msg->context[7], 0x5A);
        // Stops the test on a wrong length, because the next check reads that many bytes from the
        // message.
        ASSERT_EQ(+msg->payloadLength, payload.size());
        EXPECT_EQ(Bytes(msgPayload(msg), msgPayload(msg) + payload.size()), payload);
        // Nothing beyond the frame was read.
        EXPECT_EQ(transport.bytesRead, c.stream.size());
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(FrameIn, ReadAheadGivesEveryMessageOfAStreamInOrder)
{
    // Small frames, a large plain one and an LZ4 one, back to back.
    std::vector<Bytes> messages;
    Bytes stream;
    for (uint32_t i = 0; i < 12; ++i)
    {
        // Most payloads are i * 13 bytes, from none at all for the first message up to 143. Their
        // content is constant, but the tag is the index, so messages delivered out of order do not
        // compare equal.
        Bytes payload(i == 4 ? 20000 : (i == 9 ? 9000 : i * 13), static_cast<uint8_t>(i));
        // The large plain payload varies with its position, since a constant fill would hide a
        // piece copied to the wrong place when the body is put together from several reads.
        if (i == 4)
            for (size_t k = 0; k < payload.size(); ++k)
                payload[k] = static_cast<uint8_t>(k * 31 + (k >> 7));
        messages.push_back(messageBytes(19, i, 5, payload));
        const Bytes& plain = messages.back();
        if (i == 9)
        {
            const Bytes block = lz4Compress(plain);
            append(stream, frameBytes(static_cast<uint32_t>(block.size()), static_cast<uint32_t>(plain.size()), block));
        }
        else
        {
            append(stream, frameBytes(0, static_cast<uint32_t>(plain.size()), plain));
        }
    }
    // The same stream is cut at different places, so frame headers and bodies get split across
    // reads in many ways. The outcome must not depend on it.
    for (size_t chunk : {size_t(1), size_t(5), size_t(100), size_t(4096), size_t(5000), SIZE_MAX})
    {
        SCOPED_TRACE("reads of at most " + std::to_string(chunk) + " bytes");
        ScriptedTransport transport(&app);
        transport.setConnection(nullptr, &flags);
        transport.readAhead = true;
        transport.addInput(stream, chunk);
        for (const Bytes& expected : messages)
        {
            MsgPtr msg = transport.readMsg();
            ASSERT_TRUE(msg);
            const auto* bytes = reinterpret_cast<const uint8_t*>(msg.get());
            EXPECT_EQ(Bytes(bytes, bytes + msgSize(msg)), expected);
        }
        EXPECT_EQ(transport.bytesRead, stream.size());
        EXPECT_EQ(transport.readMsg(), nullptr); // the end of the stream
        if (chunk == SIZE_MAX)
        {
            // Reading each header and body separately would take 24 calls for the 12 frames. The
            // count also includes the read that found the end of the stream.
            EXPECT_LT(transport.readCalls, 8) << "small frames come several to a read";
        }
    }
    // One line for each of the six chunk sizes, from the final read that meets the end of the
    // stream. A line logged while reading the messages would break the comparison.
    EXPECT_EQ(log.texts(), std::vector<std::string>(6, "Connection 7 remotely disconnected gracefully (rx)"));
}

TEST_F(FrameIn, SizeLimitOnReceiving)
{
    // Either size above 52,428,800: logged, and no body byte is read.
    const struct
    {
        uint32_t compressedSize, uncompressedSize;
        const char* expected;
    } over[] = {
        {52428801, 40, "Data stream corruption, compressedSize=52428801, uncompressedSize=40"},
        {0, 52428801, "Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {10, 52428801, "Data stream corruption, compressedSize=10, uncompressedSize=52428801"},
    };
    for (const auto& c : over)
    {
        SCOPED_TRACE(c.expected);
        log.clear();
        ScriptedTransport transport(&app);
        transport.setConnection(nullptr, &flags);
        // There are 64 bytes waiting behind the header, so a count of 8 bytes read shows that the
        // body was left alone and not merely absent.
        transport.addInput(frameBytes(c.compressedSize, c.uncompressedSize, Bytes(64, 0)));
        EXPECT_EQ(transport.readMsg(), nullptr);
        EXPECT_EQ(transport.bytesRead, 8u);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.expected);
        EXPECT_EQ(lines[0].level, wxLOG_Error);
    }

    // Exactly the limit is accepted (compressed, so the test stays small).
    Bytes largest = messageBytes(19, 1, 2, Bytes(52428767, 0));
    const Bytes block = lz4Compress(largest);
    largest.clear();
    // clear() alone keeps the capacity; this gives the 50 MiB back before readMsg() allocates a
    // message of the same size.
    largest.shrink_to_fit();
    ScriptedTransport transport(&app);
    transport.setConnection(nullptr, &flags);
    transport.addInput(frameBytes(static_cast<uint32_t>(block.size()), 52428800, block));
    MsgPtr msg = transport.readMsg();
    ASSERT_TRUE(msg);
    EXPECT_EQ(+msg->payloadLength, 52428767u);
}

TEST_F(FrameIn, ReadExactCountsAndStops)
{
    ScriptedTransport transport(&app);
    transport.setConnection(nullptr, &flags);
    // Seven bytes in pieces of at most three arrive as 3, 3 and 1. This gives the three calls and
    // the result of 1 expected below, so a caller must not take the result for the total.
    transport.addInput({1, 2, 3, 4, 5, 6, 7}, 3);
    uint8_t buffer[7];
    // The result is the size of the last partial read once all bytes are in.
    EXPECT_EQ(transport.readExact(buffer, 7), 1);
    EXPECT_EQ(transport.readCalls, 3);

    // A plain read that would block is tried again; over TLS it is an error.
    transport.addReadResult(-1, EAGAIN);
    transport.addInput({9});
    EXPECT_EQ(transport.readExact(buffer, 1), 1);
    // A second transport is needed because TLS is chosen in the constructor. Both share the same
    // flags.
    ScriptedTransport secure(&app, true);
    secure.setConnection(nullptr, &flags);
    secure.addReadResult(-1, EAGAIN);
    EXPECT_EQ(secure.readExact(buffer, 1), -1);

    // A stop request ends the read before the first call.
    flags.rxStopRequested = true;
    // A byte is ready to be read, so the 0 below comes from the stop request and not from running
    // out of input. The unchanged call count confirms that nothing was read.
    transport.addInput({1});
    const int calls = transport.readCalls;
    EXPECT_EQ(transport.readExact(buffer, 1), 0);
    EXPECT_EQ(transport.readCalls, calls);
}

// The receiving counterpart of the write failures. Here the texts for a closed connection are the
// same for header and body; only the "didnt complete" texts name the stage, as "msg size" or "msg
// data".
TEST_F(FrameIn, ReadFailuresAreLoggedByStageAndCause)
{
    // Announces a plain body of 40 bytes but brings none, so the scripted failure that follows it
    // is met by the read of the body.
    const Bytes header = frameBytes(0, 40, {});
    struct Case
    {
        bool inBody;
        int result;
        int error;
        bool secure;
        bool txEnded;
        const char* expected;
    };
    const Case cases[] = {
        {false, 0, 0, false, false, "Connection 7 remotely disconnected gracefully (rx)"},
        {true, 0, 0, false, false, "Connection 7 remotely disconnected gracefully (rx)"},
        {false, -1, ECONNRESET, false, false, "Connection 7 remotely disconnected abruptly (rx)"},
        {true, -1, ECONNRESET, false, false, "Connection 7 remotely disconnected abruptly (rx)"},
        {false, -1, EINTR, false, false, "Connection 7 socket closed (rx)"},
        {true, -1, 0, false, false, "Connection 7 closed (rx)"},
        {false, -1, ETIMEDOUT, false, false,
         "Connection 7 receiving msg size didnt complete due to error 110, Connection timed out"},
        {true, -1, ETIMEDOUT, false, false,
         "Connection 7 receiving msg data didnt complete due to error 110, Connection timed out"},
        {true, -1, EPROTO, true, false,
         "Connection 7 receiving msg data didnt complete due to error -29312, Protocol error"},
        {false, 0, 0, false, true, ""},
    };
    // Each case runs with and without read-ahead. With it, one read may ask for more than a
    // header, yet the failure must still be reported for the stage the frame had reached.
    for (const Case& c : cases)
    for (const bool readAhead : {false, true})
    {
        SCOPED_TRACE(std::string(c.expected) + (readAhead ? ", read ahead" : ""));
        log.clear();
        ConnectionFlags caseFlags;
        caseFlags.connectionId = 7;
        caseFlags.txEnded = c.txEnded;
        ScriptedTransport transport(&app, c.secure);
        transport.readAhead = readAhead;
        transport.setConnection(nullptr, &caseFlags);
        transport.sslError = -29312;
        if (c.inBody)
            transport.addInput(header);
        transport.addReadResult(c.result, c.error);
        EXPECT_EQ(transport.readMsg(), nullptr);
        const auto lines = log.lines();
        if (c.expected[0])
        {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, c.expected);
            // A lost connection is logged as an ordinary message, while a frame over the size
            // limit is logged as an error.
            EXPECT_EQ(lines[0].level, wxLOG_Message);
        }
        else
        {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(FrameTransport, WorksWithoutConnectionOrApplication)
{
    // Without an application there is no configuration to ask, so the default limit applies.
    // Without connection flags the log names connection 0.
    ScriptedTransport transport;
    EXPECT_EQ(transport.getCompressionLimit(), 384);
    const Bytes plain = messageBytes(12, 0, 0, {});
    transport.addInput(frameBytes(0, 33, plain));
    ASSERT_TRUE(transport.readMsg());
    // The capture starts after the successful read, so the comparison covers just the read that
    // meets the end of the stream.
    LogCapture log;
    EXPECT_EQ(transport.readMsg(), nullptr);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Connection 0 remotely disconnected gracefully (rx)"});
}
