// The --fault language, STEP:KIND[=ARGS][xTIMES][@BLOCK], and the --adapter models.
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "sim/device_sim.h"

namespace sim {
namespace {

// A word of the language and what it stands for.
template <typename Value>
struct Word {
    Value value;
    const char* word;
};

// Each word serves both directions, StepName for output and ParseFault for input. Lookups scan the
// whole table, so the order of entries does not matter, but each word must be unique.
constexpr Word<Step> STEP_WORDS[] = {
    {Step::Beacon, "beacon"},          {Step::SynEcho, "syn-echo"},
    {Step::WdbReply, "wdb-reply"},     {Step::SizeEcho, "size-echo"},
    {Step::StampEcho, "stamp-echo"},   {Step::CountEcho, "count-echo"},
    {Step::ClearPhase, "clear-phase"}, {Step::EndReply, "end-reply"},
    {Step::BlockAck, "block-ack"},     {Step::FinalAck, "final-ack"},
    {Step::VdbReply, "vdb-reply"},     {Step::StampSend, "stamp-send"},
    {Step::EchoAck, "echo-ack"},       {Step::EndAck, "end-ack"},
};

// ParseFault cuts the @ and x suffixes off before it reads the kind, so a kind word holding 'x',
// '@' or '=' would be cut short and never match.
constexpr Word<FaultKind> KIND_WORDS[] = {
    {FaultKind::Silent, "silent"}, {FaultKind::Reply, "reply"}, {FaultKind::Split, "split"},
    {FaultKind::Late, "late"},     {FaultKind::Noise, "noise"}, {FaultKind::Disappear, "disappear"},
};

// A linear scan that returns "?" for a value with no entry, so the result is never null.
template <typename Value, std::size_t N>
const char* WordFor(const Word<Value> (&words)[N], Value value) {
    for (const Word<Value>& w : words) {
        if (w.value == value) {
            return w.word;
        }
    }
    return "?";
}

// What the word stands for; false when it is none of these.
template <typename Value, std::size_t N>
bool ValueOf(const Word<Value> (&words)[N], const std::string& word, Value* value) {
    // Matching is exact and case sensitive: "Beacon" or "silent " is not a word.
    for (const Word<Value>& w : words) {
        if (word == w.word) {
            *value = w.value;
            return true;
        }
    }
    return false;
}

// The largest pause any fault accepts: 600000 ms, ten minutes.
constexpr int MAX_PAUSE_MS = 600000;
// The largest numeric count. It fits the int times field and stays below INT_MAX, which is kept to
// mean "*".
constexpr long MAX_TIMES = 1000000;

// Returns false so callers can write return Fail(...). A null error drops the message.
bool Fail(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

// A decimal number in [lo, hi]; nothing else in the text.
bool ParseNumber(const std::string& text, long lo, long hi, long* out) {
    // Only digits are allowed, so a sign, spaces or "0x" fail. Leading zeros pass: "007" reads as
    // 7.
    if (text.empty() || text.size() > 12) {
        return false;
    }
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < lo || value > hi) {
        return false;
    }
    *out = value;
    return true;
}

// Pairs of hex digits, at least one pair.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>* out) {
    // An odd count fails before any digit is looked at: "150" is rejected, "0150" gives 01 50.
    if (text.empty() || text.size() % 2 != 0) {
        return false;
    }
    out->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0 ||
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) == 0) {
            return false;
        }
        // Each pair is converted on its own, and either case of letter is accepted: "fd" and "FD"
        // both give one byte.
        out->push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// Zero is allowed, so late=0 is a fault that delays nothing but still uses up an occurrence.
bool ParsePause(const std::string& text, int* out) {
    long ms = 0;
    if (!ParseNumber(text, 0, MAX_PAUSE_MS, &ms)) {
        return false;
    }
    *out = static_cast<int>(ms);
    return true;
}

}  // namespace

const char* StepName(Step step) {
    return WordFor(STEP_WORDS, step);
}

const char* KindName(FaultKind kind) {
    return WordFor(KIND_WORDS, kind);
}

// A fixed text that is kept by hand in step with STEP_WORDS, KIND_WORDS and the bounds in
// ParseFault.
const char* FaultLanguageHelp() {
    return "Faults: --fault STEP:KIND[=ARGS][xTIMES][@BLOCK]   (repeatable)\n"
           "  STEP   beacon       the 0xFD beacon at 4800 baud\n"
           "         syn-echo     echo of SYN\n"
           "         wdb-reply    RDY in answer to WDB\n"
           "         size-echo    echo of the size word\n"
           "         stamp-echo   echo of the stamp (download)\n"
           "         count-echo   echo of the block count\n"
           "         clear-phase  the progress bytes and the ACK after CLR\n"
           "         end-reply    RDY in answer to END after the clear phase\n"
           "         block-ack    the answer to a block\n"
           "         final-ack    the ACK of the last END of a download\n"
           "         vdb-reply    DAT in answer to VDB\n"
           "         stamp-send   the four stamp bytes of the version conversation\n"
           "         echo-ack     the ACK of the host's stamp echo\n"
           "         end-ack      the ACK of END (version conversation)\n"
           "  KIND   silent          no reply at all\n"
           "         reply=HEX       these bytes instead of the right reply (15 = NAK,\n"
           "                         444158 = \"DAX\", 0000 = a wrong echo)\n"
           "         split=[N,]MS    the right reply with a pause of MS ms after its first N\n"
           "                         bytes (N = 1 when left out)\n"
           "         late=MS         the right reply, MS ms late\n"
           "         noise=HEX,MS    these bytes, then after MS ms the right reply\n"
           "         disappear       the device goes away: its pty is closed\n"
           "  xTIMES how many occurrences of the step it affects: a number (default 1) or *\n"
           "         for every one. Each beacon, each value received (a resend too) and each\n"
           "         block received is one occurrence.\n"
           "  @BLOCK block-ack only: only the block with this index (0 is the first).\n"
           "  Faults of one step are used in the order given.\n"
           "  Examples: size-echo:reply=0000x5  block-ack:silent@3  beacon:noise=00,10\n"
           "            block-ack:disappear@100  syn-echo:split=1,80  vdb-reply:reply=444158\n";
}

// Steps are peeled off in order: the step before the first colon, then @BLOCK, then xTIMES from
// the right, then KIND and its arguments. For example "block-ack:late=50x2@3" gives block 3, times
// 2 and a 50 ms pause.
bool ParseFault(const std::string& text, Fault* fault, std::string* error) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return Fail(error, "fault '" + text + "': expected STEP:KIND");
    }
    const std::string stepWord = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);

    // Built in a local and copied to *fault only on success, so a failed parse leaves *fault as it
    // was. Suffixes that are left out keep Fault's defaults: times 1 and block -1.
    Fault parsed;
    if (!ValueOf(STEP_WORDS, stepWord, &parsed.step)) {
        return Fail(error, "fault '" + text + "': unknown step '" + stepWord + "'");
    }

    // The suffixes come off from the right: no kind word and no hex digit holds 'x' or '@'.
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        if (parsed.step != Step::BlockAck) {
            return Fail(error, "fault '" + text + "': @BLOCK applies to block-ack only");
        }
        // A block index is any number from 0 up; "@" with nothing after it fails.
        if (!ParseNumber(rest.substr(at + 1), 0, LONG_MAX, &parsed.block)) {
            return Fail(error, "fault '" + text + "': bad block index");
        }
        rest.erase(at);
    }
    const std::size_t x = rest.rfind('x');
    if (x != std::string::npos) {
        const std::string times = rest.substr(x + 1);
        long n = 0;
        // "*" becomes INT_MAX, which Take counts down like any number. A count of 0 fails, since
        // the range starts at 1.
        if (times == "*") {
            parsed.times = INT_MAX;
        } else if (ParseNumber(times, 1, MAX_TIMES, &n)) {
            parsed.times = static_cast<int>(n);
        } else {
            return Fail(error, "fault '" + text + "': bad count after x (a number or *)");
        }
        rest.erase(x);
    }

    // The kind is everything before the first '='. With no '=' the whole rest is the kind and
    // hasArgs is false.
    const std::size_t eq = rest.find('=');
    const std::string kind = rest.substr(0, eq);
    const bool hasArgs = eq != std::string::npos;
    const std::string args = hasArgs ? rest.substr(eq + 1) : std::string();
    // Split and Noise use the comma. For Reply a comma makes ParseHex fail, because ',' is not a
    // hex digit.
    const std::size_t comma = args.find(',');

    if (!ValueOf(KIND_WORDS, kind, &parsed.kind)) {
        return Fail(error, "fault '" + text + "': unknown kind '" + kind + "'");
    }
    switch (parsed.kind) {
        case FaultKind::Silent:
        case FaultKind::Disappear:
            // "silent=" counts as having arguments and is rejected even though nothing follows the
            // '='.
            if (hasArgs) {
                return Fail(error, "fault '" + text + "': " + kind + " takes no argument");
            }
            break;
        case FaultKind::Reply:
            if (!ParseHex(args, &parsed.bytes)) {
                return Fail(error, "fault '" + text + "': reply needs hex bytes, e.g. reply=15");
            }
            break;
        case FaultKind::Late:
            if (!ParsePause(args, &parsed.pauseMs)) {
                return Fail(error, "fault '" + text + "': late needs milliseconds, e.g. late=150");
            }
            break;
        case FaultKind::Split: {
            long splitAt = 1;
            // Without a comma N stays 1: "split=80" gives splitAt 1 and 80 ms, while "split=2,80"
            // sends two bytes before the pause.
            const bool ok = comma == std::string::npos
                                ? ParsePause(args, &parsed.pauseMs)
                                : ParseNumber(args.substr(0, comma), 1, 1000000, &splitAt) &&
                                      ParsePause(args.substr(comma + 1), &parsed.pauseMs);
            if (!ok) {
                return Fail(error, "fault '" + text + "': split needs [N,]MS, e.g. split=1,80");
            }
            parsed.splitAt = static_cast<int>(splitAt);
            break;
        }
        case FaultKind::Noise:
            // Both halves are required: "noise=00" fails for lack of a comma, and "noise=,10"
            // fails on the empty hex.
            if (comma == std::string::npos || !ParseHex(args.substr(0, comma), &parsed.bytes) ||
                !ParsePause(args.substr(comma + 1), &parsed.pauseMs)) {
                return Fail(error, "fault '" + text + "': noise needs HEX,MS, e.g. noise=00,10");
            }
            break;
    }
    *fault = parsed;
    return true;
}

// Writes the pieces in the order ParseFault reads them and leaves out times 1 and block -1, the
// defaults that ParseFault fills in. For example, BlockAck, Silent, times 2, block 3 gives
// "block-ack:silent x2@3" without the space.
std::string FormatFault(const Fault& fault) {
    std::string text = std::string(StepName(fault.step)) + ":" + KindName(fault.kind);
    std::string hex;
    for (std::uint8_t b : fault.bytes) {
        char digits[3];
        // %02X yields two upper-case digits; the three-char buffer holds them and the terminator.
        std::snprintf(digits, sizeof digits, "%02X", b);
        hex += digits;
    }
    // Each piece appended on its own: GCC 12 warns falsely of overlapping copies in
    // "literal" + std::to_string(...) at -O3.
    const auto append = [&text](std::initializer_list<std::string> pieces) {
        for (const std::string& piece : pieces) {
            text += piece;
        }
    };
    switch (fault.kind) {
        case FaultKind::Silent:
        case FaultKind::Disappear:
            break;
        case FaultKind::Reply:
            append({"=", hex});
            break;
        case FaultKind::Split:
            append({"=", std::to_string(fault.splitAt), ",", std::to_string(fault.pauseMs)});
            break;
        case FaultKind::Late:
            append({"=", std::to_string(fault.pauseMs)});
            break;
        case FaultKind::Noise:
            append({"=", hex, ",", std::to_string(fault.pauseMs)});
            break;
    }
    // INT_MAX is written back as x*. ParseFault never produces INT_MAX from a number, since
    // MAX_TIMES is smaller.
    if (fault.times == INT_MAX) {
        append({"x*"});
    } else if (fault.times != 1) {
        append({"x", std::to_string(fault.times)});
    }
    // Any negative block means every block and is omitted.
    if (fault.block >= 0) {
        append({"@", std::to_string(fault.block)});
    }
    return text;
}

// A fixed text; its 1-to-255 range matches the bounds that ParseAdapter checks.
const char* AdapterHelp() {
    return "Adapters: --adapter MODEL   (what stands between the host's port and the device)\n"
           "  pty                    nothing: every byte is through at once (the default)\n"
           "  timer:MS               a chip with a latency timer of MS ms (1 to 255): bytes to\n"
           "                         the host wait until 62 have gathered or the timer runs\n"
           "                         out; it runs again after each hand-over to the host, with\n"
           "                         or without data. A purge of the host's input empties it\n"
           "  no-drain               a driver that does not drain on close: bytes the host\n"
           "                         wrote that have not reached the device when it closes the\n"
           "                         port (or opens it again at another rate) are lost\n"
           "  garble-on-rate-change  a chip that changes its rate with bytes still queued: host\n"
           "                         bytes in flight when the host changes its rate arrive as\n"
           "                         0x00\n"
           "  With no-drain and garble-on-rate-change every host byte takes 10 bit times at the\n"
           "  host's rate to reach the device.\n";
}

// The words must match exactly, and *model changes only on success. For "pty", timerMs keeps its
// default of 16.
bool ParseAdapter(const std::string& text, AdapterModel* model, std::string* error) {
    AdapterModel parsed;
    const std::string timer = "timer:";
    if (text == "pty") {
        parsed.kind = AdapterKind::Pty;
    } else if (text == "no-drain") {
        parsed.kind = AdapterKind::NoDrain;
    } else if (text == "garble-on-rate-change") {
        parsed.kind = AdapterKind::GarbleOnRateChange;
    } else if (text.rfind(timer, 0) == 0) {
        long ms = 0;
        if (!ParseNumber(text.substr(timer.size()), 1, 255, &ms)) {
            return Fail(error, "adapter '" + text + "': the timer takes 1 to 255 ms");
        }
        parsed.kind = AdapterKind::Timer;
        parsed.timerMs = static_cast<int>(ms);
    } else {
        return Fail(error, "adapter '" + text +
                               "': expected pty, timer:MS, no-drain or garble-on-rate-change");
    }
    *model = parsed;
    return true;
}

}  // namespace sim
