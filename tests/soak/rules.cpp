/*
 * Works out from a scenario alone whether a host run must succeed, where it must fail, whether the
 * device saves and how long the waits may take, then checks an observed run against that. Model
 * walks the download or version conversation step by step, taking each step's planned fault from a
 * FaultBook as the device meets it. For each exchange it adds a fixed cost plus either the fault's
 * delay or a whole wait. Once a fault makes the device gone, m_gone turns the replies Single,
 * Header and Blocks wait for into time-outs without taking faults. Verdict reports the first way a
 * run breaks the expectation.
 */
#include "tests/soak/rules.h"

#include <cstdio>
#include <optional>
#include <sstream>

#include "sim/device_conversation.h"
#include "sim/fault_book.h"

namespace soak {
namespace {

// Time allowed beside the rules' waits: process start and end, port opening, line time.
constexpr int OPEN_MS = 30;
constexpr int EXCHANGE_MS = 3;
constexpr int BLOCK_MS = 3;
constexpr int NO_DEVICE_NOTE_MS = 300;  // the command line looks for the port's holder
// Added once per run, by BoundMs only, so Expectation::ms stays free of slack.
constexpr int SLACK_MS = 700;

// Longest a wait of T ms for k bytes can last when nothing (or too little) comes.
int WaitMax(int t, int k) {
    // With T = 100 and a 2-byte echo this gives 100 + 20 + 50 = 170 ms.
    return t + 10 * k + READ_GAP_MS;
}

// Reads the stamp as decimal YYYYMMDD: 20240101 passes, 20131231 fails on its year and 20241301 on
// its month. Days are only checked against 31, not against their month.
bool StampIsValid(std::uint32_t s) {
    const auto v = static_cast<std::int32_t>(s);
    if (v < 10000000 || v > 99999999) {
        return false;
    }
    const int year = v / 10000;
    const int month = v / 100 % 100;
    const int day = v % 100;
    return year > 2013 && year <= 2114 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

std::string FormatStamp(std::uint32_t s) {
    char buf[16];
    // 20240101 becomes 2024/01/01; nothing is checked here, so Verdict calls it only on a valid
    // stamp.
    std::snprintf(buf, sizeof buf, "%04u/%02u/%02u", s / 10000, s / 100 % 100, s % 100);
    return buf;
}

// Walks the conversation as the host goes through it, the device's faults handed out as the
// device hands them out, adding up the waits.
class Model {
  public:
    // The book hands back indexes into m_s.faults, so faults are added in the scenario's order.
    // m_s is a reference, so the scenario must outlive the model.
    explicit Model(const Scenario& s) : m_s(s) {
        for (const sim::Fault& f : s.faults) {
            m_book.Add(f);
        }
    }

    Expectation Judge() { return m_s.op == Op::Download ? Download() : Version(); }

  private:
    // The fault the device gives this occurrence of the step, as it hands them out.
    const PlannedFault* Take(Step step, long block = -1) {
        // block is -1 except for block acknowledgements; an empty result means the device answers
        // this occurrence normally.
        const std::optional<std::size_t> i = m_book.Take(step, block);
        return i ? &m_s.faults[*i] : nullptr;
    }

    // One reply waited for with T ms for k bytes. True when the right one came in time.
    bool Single(Step step, int t, int k, const char* name) {
        // A wrong or silent reply costs the whole wait; a Gone fault also marks the device gone
        // for the rest of the run.
        const PlannedFault* f = m_gone ? nullptr : Take(step);
        Seen seen = m_gone ? Seen::Timeout : f != nullptr ? f->seen : Seen::Ok;
        m_e.ms += EXCHANGE_MS;
        if (seen == Seen::Ok) {
            m_e.ms += f != nullptr ? f->delayMs : 0;
            return true;
        }
        if (seen == Seen::Gone) {
            m_gone = true;
        }
        m_e.ms += WaitMax(t, k);
        m_e.failsAt = name;
        return false;
    }

    // Resends until the echo comes. Time-outs and wrong echoes share count, and the limit follows
    // the kind of the latest failure. Three wrong then two silent echoes end on a time-out: 5 > 4,
    // and the header fails. Two silent then three wrong end on a wrong echo: 5 <= 5, and the sixth
    // send goes on.
    bool Header(Step step, int k, const char* name) {
        int count = 0;
        bool stalled = false;
        for (;;) {
            const PlannedFault* f = m_gone ? nullptr : Take(step);
            // stalled is read before this send's fault can set it, so the stalling occurrence
            // keeps its own outcome and only later sends time out, still using up their faults.
            Seen seen = m_gone || stalled ? Seen::Timeout : f != nullptr ? f->seen : Seen::Ok;
            if (f != nullptr && f->stall) {
                stalled = true;
            }
            if (seen == Seen::Gone) {
                m_gone = true;
                seen = Seen::Timeout;
            }
            m_e.ms += EXCHANGE_MS;
            if (seen == Seen::Ok) {
                m_e.ms += f != nullptr ? f->delayMs : 0;
                return true;
            }
            m_e.ms += WaitMax(REPLY_WAIT_MS, k);
            ++count;
            const int allowed =
                seen == Seen::Timeout ? HEADER_TIMEOUTS_ALLOWED : HEADER_MISMATCHES_ALLOWED;
            if (count > allowed) {
                m_e.failsAt = name;
                return false;
            }
        }
    }

    // Walks the clear-phase reply, which the fault may reshape: each byte costs its pause plus 1
    // ms, and the first ACK ends the phase. A pause of LONG_OVER_MIN or more outlasts the 1000 ms
    // byte wait. Then, or when no ACK comes, a whole long wait is added and the phase fails.
    bool Clear() {
        sim::Reply reply =
            sim::ClearPhaseReply(static_cast<std::uint32_t>(m_s.clearBytes), m_s.clearPaceMs);
        const PlannedFault* f = Take(Step::ClearPhase);
        if (f != nullptr && sim::ShapeReply(*f, &reply) == sim::Outcome::Gone) {
            m_gone = true;
        }
        m_e.ms += EXCHANGE_MS;
        for (const sim::TimedByte& b : reply) {
            if (b.pauseMs >= LONG_OVER_MIN) {
                break;  // the wait for this byte runs out
            }
            m_e.ms += b.pauseMs + 1;
            if (b.byte == ACK) {
                return true;
            }
        }
        m_e.ms += WaitMax(LONG_WAIT_MS, 1);
        m_e.failsAt = "clear phase";
        return false;
    }

    // Refusals are counted per block and only wrong answers are retried: with reply=15x5@3 the
    // fifth refusal of block 3 makes 5 > 4 and fails. A silent or gone answer fails at once with
    // one long wait, while a last refusal adds none, as its answer did come.
    bool Blocks() {
        const std::uint32_t blocks = m_s.Blocks();
        for (std::uint32_t i = 0; i < blocks; ++i) {
            int refused = 0;
            for (;;) {
                const PlannedFault* f = m_gone ? nullptr : Take(Step::BlockAck, i);
                const Seen seen = m_gone ? Seen::Timeout : f != nullptr ? f->seen : Seen::Ok;
                m_e.ms += BLOCK_MS;
                if (seen == Seen::Ok) {
                    m_e.ms += f != nullptr ? f->delayMs : 0;
                    break;
                }
                // A refusal by another byte than NAK costs the host its look-ahead for an ACK.
                if (seen == Seen::Wrong && f != nullptr && !f->bytes.empty() &&
                    f->bytes[0] != NAK) {
                    m_e.ms += STRAY_LOOKAHEAD_MS;
                }
                if (seen == Seen::Wrong && ++refused <= BLOCK_REFUSALS_ALLOWED) {
                    continue;
                }
                m_gone = m_gone || seen == Seen::Gone;
                m_e.ms += seen == Seen::Wrong ? 0 : WaitMax(LONG_WAIT_MS, 1);
                m_e.failsAt = "block " + std::to_string(i);
                return false;
            }
        }
        return true;
    }

    // Discovery in this attempt (1 or 2): the beacon heard first within the window, or not.
    bool Discover(int attempt) {
        m_e.ms += OPEN_MS;
        if (m_s.foundInAttempt == 0 || attempt < m_s.foundInAttempt) {
            m_e.ms += WaitMax(REPLY_WAIT_MS, 1) + NO_DEVICE_NOTE_MS;
            m_e.failsAt = "discovery";
            return false;
        }
        m_e.ms += m_s.beaconMs + 2 * OPEN_MS;  // the answer, then the port at 115200
        return true;
    }

    // A broken length rule fails before any device step, so no faults are taken and nothing is
    // saved. The && chain stops at the first failing step, which has already set failsAt and added
    // its time.
    Expectation Download() {
        m_e.ms = 50;
        if (!m_s.lengthRuleHolds) {
            m_e.failsAt = "length rule";
            return m_e;
        }
        m_e.ok = Discover(1) && Single(Step::SynEcho, REPLY_WAIT_MS, 3, "SYN") &&
                 Single(Step::WdbReply, REPLY_WAIT_MS, 3, "WDB") &&
                 Header(Step::SizeEcho, 2, "size word") && Header(Step::StampEcho, 4, "stamp") &&
                 Header(Step::CountEcho, 2, "block count") && Clear() &&
                 Single(Step::EndReply, REPLY_WAIT_MS, 3, "END after clear") && Blocks();
        if (!m_e.ok) {
            return m_e;
        }
        // The final END: the device keeps the payload when it sends its ACK, late or not.
        const PlannedFault* f = Take(Step::FinalAck);
        // Late and Noise faults still deliver the ACK: final-ack:late=300 is seen as a time-out,
        // so the host fails, yet the device saves. Any earlier failure leaves deviceSaves at its
        // false default.
        m_e.deviceSaves = f == nullptr || f->kind == FaultKind::Late || f->kind == FaultKind::Noise;
        m_e.ms += EXCHANGE_MS;
        const Seen seen = f != nullptr ? f->seen : Seen::Ok;
        m_e.ok = seen == Seen::Ok;
        m_e.ms += seen == Seen::Ok ? (f != nullptr ? f->delayMs : 0) : WaitMax(REPLY_WAIT_MS, 1);
        if (!m_e.ok) {
            m_e.failsAt = "final END";
        }
        return m_e;
    }

    // Faults taken in attempt 1 are used up, so syn-echo:silent fails only attempt 1, while
    // silentx2 fails both. Time, failsAt and m_gone carry over between attempts; failsAt is
    // cleared only on success.
    Expectation Version() {
        m_e.ms = 50;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            if (!Discover(attempt) || !Single(Step::SynEcho, REPLY_WAIT_MS, 3, "SYN") ||
                !Single(Step::VdbReply, REPLY_WAIT_MS, 3, "VDB")) {
                continue;
            }
            const PlannedFault* f = Take(Step::StampSend);
            m_e.ms += EXCHANGE_MS;
            if (f != nullptr && f->seen != Seen::Ok) {
                m_e.ms += WaitMax(REPLY_WAIT_MS, 4);
                m_e.failsAt = "stamp";
                if (f->seen == Seen::Wrong) {
                    // The host echoes what it read; the device refuses it (its answer is the
                    // echo-ack occurrence), and whatever comes is not the ACK.
                    Take(Step::EchoAck);
                    m_e.ms += WaitMax(REPLY_WAIT_MS, 1);
                }
                continue;
            }
            m_e.ms += f != nullptr ? f->delayMs : 0;
            if (!Single(Step::EchoAck, REPLY_WAIT_MS, 1, "stamp echo ACK") ||
                !Single(Step::EndAck, REPLY_WAIT_MS, 1, "END ACK")) {
                continue;
            }
            // Checked only after the whole exchange, so an invalid stamp spends both attempts.
            if (!StampIsValid(m_s.deviceStamp)) {
                m_e.failsAt = "stamp not a date";
                continue;
            }
            m_e.ok = true;
            m_e.failsAt.clear();
            break;
        }
        return m_e;
    }

    const Scenario& m_s;
    sim::FaultBook m_book;
    Expectation m_e;
    bool m_gone = false;
};

}  // namespace

Expectation Expect(const Scenario& s) {
    return Model(s).Judge();
}

long BoundMs(const Scenario& s, const Expectation& e) {
    // For ten whole blocks this is e.ms + 700 + 30 ms.
    return e.ms + SLACK_MS + static_cast<long>(s.Blocks()) * BLOCK_MS;
}

// The checks run in order and only the first failing one is reported. A killed run reads as still
// running rather than too slow. The last line is checked against the exit code before the outcome
// is checked against the expectation.
std::string Verdict(const Scenario& s, const Expectation& e, const Bytes& image,
                    const Observed& o) {
    const bool seenOk = o.exitCode == 0;
    const long boundMs = BoundMs(s, e);
    std::string successLine = "Success Download!";
    std::string failureLine = "Fail Download!";
    if (s.op == Op::Version) {
        successLine = StampIsValid(s.deviceStamp) ? FormatStamp(s.deviceStamp) : "(none)";
        failureLine = "----/--/--";
    }
    // The trailing partial block is never part of what the device must save; image must reach
    // PAYLOAD_OFFSET plus the whole blocks.
    const Bytes whole(image.begin() + PAYLOAD_OFFSET,
                      image.begin() + PAYLOAD_OFFSET + s.Blocks() * BLOCK_SIZE);
    std::ostringstream problem;
    if (!o.started) {
        problem << "cannot start dbloader-cli";
    } else if (!o.ended) {
        problem << "still running after " << o.elapsedMs << " ms (bound " << boundMs
                << " ms): killed";
    } else if (o.exitCode != 0 && o.exitCode != 1) {
        problem << "dbloader-cli ended with " << o.endedWith;
    } else if (o.lastLine != (o.exitCode == 0 ? successLine : failureLine)) {
        problem << "exit code " << o.exitCode << " but last line \"" << o.lastLine << "\"";
    } else if (seenOk != e.ok) {
        problem << "expected " << (e.ok ? "success" : "failure at " + e.failsAt) << ", saw "
                << (seenOk ? "success" : "failure");
    } else if (o.elapsedMs > boundMs) {
        problem << "took " << o.elapsedMs << " ms, bound " << boundMs << " ms";
    } else if (!o.imageUnchanged) {
        problem << "the image file changed";
    } else if (s.op == Op::Download && (seenOk || e.deviceSaves) &&
               (!o.saved || *o.saved != whole)) {
        problem << "the device saved " << (o.saved ? std::to_string(o.saved->size()) : "no")
                << " bytes, the payload's whole blocks are " << whole.size() << " bytes"
                << (o.saved && o.saved->size() == whole.size() ? " (contents differ)" : "");
    } else if (s.op == Op::Download && !e.deviceSaves && o.saved) {
        problem << "the device completed a download that failed before its end";
    } else if (!o.simEndedWell) {
        problem << "dbloader-sim ended with " << o.simEndedWith;
    }
    return problem.str();
}

}  // namespace soak
