// The device's conversation as a pure part: host bytes with their times in, the device's replies
// out, with no pty and no clock. Each case is a whole exchange, byte by byte.
#include "sim/device_conversation.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

// The bytes of the text without its terminating NUL.
Bytes Text(const char* s) {
    return Bytes(s, s + std::char_traits<char>::length(s));
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Three-letter command words travel as their ASCII letters, with no separator.
const Bytes SYN = Text("SYN"), VDB = Text("VDB"), WDB = Text("WDB"), RDY = Text("RDY"),
            DAT = Text("DAT"), CLR = Text("CLR"), END = Text("END");
const Bytes ACK = {0x06}, NAK = {0x15};
const Bytes DEVICE_STAMP = {0x82, 0x7A, 0x33, 0x01};  // 20150914
const Bytes FILE_STAMP = {0xE6, 0xD6, 0x34, 0x01};    // 20240102
// Two-byte values go low byte first, so TWO_BLOCKS is a count of 2.
const Bytes SIZE = {0x00, 0x01};
const Bytes TWO_BLOCKS = {0x02, 0x00};

// 129 bytes: data (i×37 + k×3) mod 256, then the XOR of all 128 as checksum; a nonzero flip spoils
// only the checksum (flip 0x01 turns its lowest bit), and the device answers NAK.
Bytes Block(int i, std::uint8_t flip = 0) {
    Bytes b(129);
    std::uint8_t sum = 0;
    for (int k = 0; k < 128; ++k) {
        b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i * 37 + k * 3);
        sum ^= b[static_cast<std::size_t>(k)];
    }
    b[128] = static_cast<std::uint8_t>(sum ^ flip);
    return b;
}

// Only the 128 data bytes of each block, without checksums: the payload the device should keep.
Bytes Data(std::initializer_list<int> blocks) {
    Bytes all;
    for (int i : blocks) {
        const Bytes b = Block(i);
        all.insert(all.end(), b.begin(), b.begin() + 128);
    }
    return all;
}

// The host's side up to the blocks, and what the device answers to it.
const Bytes HEADER = Cat({SYN, WDB, SIZE, ACK, FILE_STAMP, ACK, TWO_BLOCKS, ACK, CLR, END});
// The device echoes SYN, size, stamp and count but not the host's ACKs; CLR gets two 0x2E and an
// ACK, matching the 2 given to each Conversation in ExchangesByteByByte, and END gets RDY.
const Bytes HEADER_ANSWERS = Cat({SYN, RDY, SIZE, FILE_STAMP, TWO_BLOCKS, {0x2E, 0x2E}, ACK, RDY});

// Counts, stamp, payload and gone are read after the last host byte.
struct Case {
    const char* name;
    std::vector<std::string> faults;
    Bytes host;    // everything the host sends, in order
    Bytes device;  // everything the device sends, in order
    int downloads;
    int versionQueries;
    Bytes stamp;    // the device's stamp afterwards
    Bytes payload;  // the kept payload afterwards
    bool gone;
};

// Each case's host bytes are fed one at a time, and the replies are compared as one stream with
// their timing dropped; a device that is gone answers nothing further, not even a trailing END or
// SYN.
const Case CASES[] = {
    {"complete download of two blocks",
     {},
     Cat({HEADER, Block(0), Block(1), END}),
     Cat({HEADER_ANSWERS, ACK, ACK, ACK}),
     1,
     0,
     FILE_STAMP,
     Data({0, 1}),
     false},
    {"a bad checksum is refused and the block sent again is kept",
     {},
     Cat({HEADER, Block(0, 0x01), Block(0), Block(1), END}),
     Cat({HEADER_ANSWERS, NAK, ACK, ACK, ACK}),
     1,
     0,
     FILE_STAMP,
     Data({0, 1}),
     false},
    {"version conversation reports the stamp and takes its echo",
     {},
     Cat({SYN, VDB, ACK, DEVICE_STAMP, END}),
     Cat({SYN, DAT, DEVICE_STAMP, ACK, ACK}),
     0,
     1,
     DEVICE_STAMP,
     {},
     false},
    {"a wrong echo of the stamp is refused and ends the conversation",
     {},
     Cat({SYN, VDB, ACK, FILE_STAMP, END}),
     Cat({SYN, DAT, DEVICE_STAMP, NAK}),
     0,
     0,
     DEVICE_STAMP,
     {},
     false},
    {"garbage before a command is skipped",
     {},
     Cat({Text("xyS"), SYN, Text("Q"), VDB, ACK, DEVICE_STAMP, END}),
     Cat({SYN, DAT, DEVICE_STAMP, ACK, ACK}),
     0,
     1,
     DEVICE_STAMP,
     {},
     false},
    {"a NAK for a block is not a keep: the block comes again",
     {"block-ack:reply=15@1"},
     Cat({HEADER, Block(0), Block(1), Block(1), END}),
     Cat({HEADER_ANSWERS, ACK, NAK, ACK, ACK}),
     1,
     0,
     FILE_STAMP,
     Data({0, 1}),
     false},
    {"a silent size echo: the resent size word is echoed",
     {"size-echo:silent"},
     Cat({SYN, WDB, SIZE, SIZE}),
     Cat({SYN, RDY, SIZE}),
     0,
     0,
     DEVICE_STAMP,
     {},
     false},
    {"a wrong final ACK keeps nothing and the stamp stays",
     {"final-ack:reply=00"},
     Cat({HEADER, Block(0), Block(1), END}),
     Cat({HEADER_ANSWERS, ACK, ACK, {0x00}}),
     0,
     0,
     DEVICE_STAMP,
     {},
     false},
    {"the device disappears at a block and answers nothing more",
     {"block-ack:disappear@1"},
     Cat({HEADER, Block(0), Block(1), END, SYN}),
     Cat({HEADER_ANSWERS, ACK}),
     0,
     0,
     DEVICE_STAMP,
     {},
     true},
};

// Joins the replies of every send in order, keeping the bytes and dropping pauses and times.
Bytes Flatten(const std::vector<sim::Conversation::Send>& sends) {
    Bytes all;
    for (const sim::Conversation::Send& s : sends) {
        for (const sim::TimedByte& b : s.reply) {
            all.push_back(b.byte);
        }
    }
    return all;
}

// Low byte first, the order the stamp constants are written in, so 20150914 gives DEVICE_STAMP.
Bytes StampBytes(std::uint32_t s) {
    return {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
            static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 24)};
}

// Faults are added in the order given, which decides which one Take hands out first.
sim::FaultBook Book(const std::vector<std::string>& faults) {
    sim::FaultBook book;
    for (const std::string& text : faults) {
        sim::Fault f;
        std::string error;
        EXPECT_TRUE(sim::ParseFault(text, &f, &error)) << error;
        book.Add(f);
    }
    return book;
}

// Each occurrence of a step takes the next fault of that step in the order added, one the block
// filter admits; Take names it by its place in that order.
TEST(FaultBookTest, TakeNamesTheFaultEachOccurrenceGets) {
    // Faults 0 to 3 in order. The first SYN echo takes 0, which is then used up; block 0 skips
    // fault 1, whose filter wants block 2, and takes 3; block 1 finds 3 used and 1 filtered out;
    // block 2 takes 1; fault 2 serves the next two SYN echoes, after which SYN echo gets nothing;
    // EndAck never had a fault.
    sim::FaultBook book =
        Book({"syn-echo:silent", "block-ack:reply=15@2", "syn-echo:late=10x2", "block-ack:silent"});
    struct Occurrence {
        sim::Step step;
        long index;
        std::optional<std::size_t> fault;
    };
    // Steps that concern no block are taken with index -1.
    const Occurrence occurrences[] = {
        {sim::Step::SynEcho, -1, 0},           {sim::Step::BlockAck, 0, 3},
        {sim::Step::SynEcho, -1, 2},           {sim::Step::BlockAck, 1, std::nullopt},
        {sim::Step::BlockAck, 2, 1},           {sim::Step::SynEcho, -1, 2},
        {sim::Step::EndAck, -1, std::nullopt}, {sim::Step::SynEcho, -1, std::nullopt},
    };
    int n = 0;
    for (const Occurrence& o : occurrences) {
        SCOPED_TRACE("occurrence " + std::to_string(n++));
        EXPECT_EQ(book.Take(o.step, o.index), o.fault);
    }
}

TEST(ConversationTest, ExchangesByteByByte) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        sim::FaultBook book = Book(c.faults);
        // 20150914 is the starting stamp, which the cases expect as DEVICE_STAMP when no download
        // finishes.
        sim::Conversation conversation({20150914, 2, 0}, &book);
        std::vector<sim::Conversation::Send> sends;
        for (std::size_t i = 0; i < c.host.size(); ++i) {
            // Each host byte gets its own time, i ms, and the replies it caused are drained at
            // once, so their order is kept.
            conversation.Receive(c.host[i], Ms(static_cast<long>(i)));
            for (sim::Conversation::Send& s : conversation.TakeSends()) {
                sends.push_back(std::move(s));
            }
        }
        EXPECT_EQ(Flatten(sends), c.device);
        EXPECT_EQ(conversation.DownloadsCompleted(), c.downloads);
        EXPECT_EQ(conversation.VersionQueries(), c.versionQueries);
        EXPECT_EQ(StampBytes(conversation.Stamp()), c.stamp);
        EXPECT_EQ(conversation.Payload(), c.payload);
        EXPECT_EQ(conversation.Gone(), c.gone);
    }
}

// A block taken in pieces is the same block: the device answers once, when its last byte is in,
// at the time of that byte.
TEST(ConversationTest, BlockInPiecesIsAnsweredAtItsLastByte) {
    sim::FaultBook book;
    sim::Conversation conversation({20150914, 0, 0}, &book);
    for (std::uint8_t b : HEADER) {
        conversation.Receive(b, Ms(0));
    }
    // The header's answers are discarded; only the block's reply is checked.
    conversation.TakeSends();
    const Bytes block = Block(0);
    // 128 data bytes and the checksum; after 100 of them 29 remain, and no answer may come before
    // the last.
    EXPECT_EQ(conversation.BlockWants(), 129u);
    conversation.ReceiveBlock(block.data(), 100, Ms(5));
    EXPECT_TRUE(conversation.TakeSends().empty());
    EXPECT_EQ(conversation.BlockWants(), 29u);
    conversation.ReceiveBlock(block.data() + 100, 29, Ms(9));
    const std::vector<sim::Conversation::Send> sends = conversation.TakeSends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(Flatten(sends), ACK);
    // The ACK carries the time of the piece that completed the block, not the time of the first
    // piece.
    EXPECT_EQ(sends[0].at, Ms(9));
}

// Faults that shape the timing leave the bytes right and put their pauses in the reply.
TEST(ConversationTest, TimingFaultsPutPausesIntoTheReply) {
    struct TimingCase {
        const char* fault;
        Bytes device;
        std::vector<int> pauses;
    };
    // Pauses are per reply byte: split=2,150 waits 150 ms before the third byte, late=120 waits
    // before the first, and noise=AA,40 sends 0xAA and then waits 40 ms before SYN.
    const TimingCase cases[] = {
        {"syn-echo:split=2,150", SYN, {0, 0, 150}},
        {"syn-echo:late=120", SYN, {120, 0, 0}},
        {"syn-echo:noise=AA,40", Cat({{0xAA}, SYN}), {0, 40, 0, 0}},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.fault);
        sim::FaultBook book = Book({c.fault});
        // Default configuration; only the SYN echo is exercised.
        sim::Conversation conversation({}, &book);
        for (std::uint8_t b : SYN) {
            conversation.Receive(b, Ms(7));
        }
        const std::vector<sim::Conversation::Send> sends = conversation.TakeSends();
        ASSERT_EQ(sends.size(), 1u);
        // The send keeps the time of the last SYN byte; the fault's delay lives only in the
        // pauses.
        EXPECT_EQ(sends[0].at, Ms(7));
        EXPECT_EQ(Flatten(sends), c.device);
        std::vector<int> pauses;
        for (const sim::TimedByte& b : sends[0].reply) {
            pauses.push_back(b.pauseMs);
        }
        EXPECT_EQ(pauses, c.pauses);
        // The fault is used up: the next SYN is echoed plainly.
        for (std::uint8_t b : SYN) {
            conversation.Receive(b, Ms(8));
        }
        const std::vector<sim::Conversation::Send> again = conversation.TakeSends();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].reply.front().pauseMs, 0);
    }
}

}  // namespace

namespace {

// A device that does not adopt the image's stamp keeps the payload and reports its old stamp.
TEST(ConversationTest, DeviceThatKeepsItsStampReportsTheOldOneAfterADownload) {
    sim::FaultBook book;
    sim::ConversationConfig config;
    config.clearBytes = 2;
    // With adoption off, a finished download still counts and keeps the payload, but Stamp stays
    // at its starting value, expected here to be DEVICE_STAMP.
    config.adoptStamp = false;
    sim::Conversation conversation(config, &book);
    for (std::uint8_t b : Cat({HEADER, Block(0), Block(1), END})) {
        conversation.Receive(b, Ms(0));
    }
    EXPECT_EQ(conversation.DownloadsCompleted(), 1);
    EXPECT_EQ(conversation.Payload(), Data({0, 1}));
    EXPECT_EQ(StampBytes(conversation.Stamp()), DEVICE_STAMP);
}

}  // namespace
