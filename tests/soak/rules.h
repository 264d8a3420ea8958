// The protocol's rules as the soak applies them: what the host must do in a run, given its
// scenario, and whether what a run did keeps to that.
//
// The expected outcome of a run is worked out from the protocol's rules alone:
// - every wait for a reply or an echo lasts 100 ms, every clear-phase byte and every block
//   acknowledgement 1000 ms; a read of k bytes ends 50 ms after a byte when the next does not
//   come, so a wait of T ms for k bytes gives up after at most T + 10 k + 50 ms;
// - SYN, WDB, END (after the clear phase) and the final END get one chance;
// - a header value (size word, stamp, block count) is sent at most five times when its echo does
//   not come and six times when the echo is wrong; time-outs and wrong echoes share one count;
// - a block is sent at most five times in a row, and a block that gets no answer fails at once;
//   after an answer that is neither ACK nor NAK the host listens 20 ms more, and an ACK within
//   that accepts the block (noise just ahead of the ACK), anything else is a refusal;
// - the version query makes at most two attempts, each from discovery on, and succeeds only with
//   a valid stamp; discovery hears the first byte within its 100 ms window and wants the beacon.
// A download succeeds only when every block was acknowledged and the device saved exactly the
// whole blocks of the payload. Every run must end within the time its faults allow (the sum of
// its waits, plus slack), its exit code and its last line must agree, and the image file must be
// unchanged. Fault values keep well away from each boundary (the margins below), so that a busy
// machine cannot move a run to the other side of one.
#pragma once

#include <optional>
#include <string>

#include "tests/soak/scenario.h"

namespace soak {

constexpr int REPLY_WAIT_MS = 100;            // replies and echoes
constexpr int LONG_WAIT_MS = 1000;            // each clear-phase byte, each block acknowledgement
constexpr int HEADER_TIMEOUTS_ALLOWED = 4;    // the fifth time-out fails
constexpr int HEADER_MISMATCHES_ALLOWED = 5;  // the sixth wrong echo fails
constexpr int BLOCK_REFUSALS_ALLOWED = 4;     // the fifth refusal in a row fails
constexpr int READ_GAP_MS = 50;  // a read ends this long after a byte when the next does not come
constexpr int STRAY_LOOKAHEAD_MS = 20;  // after a block's answer that is neither ACK nor NAK

// Pauses drawn on either side of a boundary, with a margin from it.
constexpr int LATE_UNDER_MAX = 60;   // < 100 ms
constexpr int LATE_OVER_MIN = 260;   // > 100 + 10 k + 50 ms for k <= 4, and past the host's
constexpr int LATE_OVER_MAX = 400;   // reopening at 4800 (which drops a late reply)
constexpr int SPLIT_UNDER_MAX = 15;  // < 50 ms between the bytes of a reply
constexpr int SPLIT_OVER_MIN = 150;  // > 50 ms, and past a busy host's read
constexpr int SPLIT_OVER_MAX = 300;
constexpr int LONG_UNDER_MAX = 850;  // < 1000 ms
constexpr int LONG_OVER_MIN = 1250;  // > 1000 + 60 ms
constexpr int LONG_OVER_MAX = 1400;
constexpr int BEACON_LATE_TWICE_MIN = 700;  // past two searches of at most 160 ms each and
constexpr int BEACON_LATE_TWICE_MAX = 900;  // the closing and opening between them
constexpr int STRAY_UNDER_MAX = 6;          // < 20 ms from noise to the ACK behind it
constexpr int HEADER_LATE_MIN = 1500;       // longer than the rest of a header exchange can last
constexpr int HEADER_LATE_MAX = 2500;

// What the rules make of a run.
struct Expectation {
    bool ok = false;
    bool deviceSaves = false;  // download: the device completes (and saves) the payload
    long ms = 0;               // what the waits may take, slack not included
    std::string failsAt;       // where the rules make it fail
};

Expectation Expect(const Scenario& s);
// The longest the run may take: its waits, plus time for processes, ports and the line.
long BoundMs(const Scenario& s, const Expectation& e);

// What a run did, as the soak saw it.
struct Observed {
    bool started = true;         // dbloader-cli could be started
    bool ended = true;           // it ended by itself, before the soak killed it
    long elapsedMs = 0;          // from its start to its end (or to the kill)
    int exitCode = 0;            // -1 when a signal ended it
    std::string endedWith;       // its end in words: "exit 3", "killed by signal 6"
    std::string lastLine;        // of its stdout
    bool imageUnchanged = true;  // the image file's bytes and its time of change
    std::optional<Bytes> saved;  // what the device saved, when it saved anything
    bool simEndedWell = true;    // dbloader-sim ended with status 0 when asked to end
    std::string simEndedWith;
};

// What is wrong with a run whose image was `image`: empty when it kept to the rules, otherwise
// the first fault found, in words.
std::string Verdict(const Scenario& s, const Expectation& e, const Bytes& image, const Observed& o);

}  // namespace soak
