// A simulated device on a pseudo-terminal: plays the device's side of discovery, the version
// conversation and the download, with faults chosen per step and per attempt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// Where in the device's part of a conversation a fault applies.
enum class Step {
    Beacon,      // the 0xFD beacon at 4800 baud
    SynEcho,     // echo of SYN
    WdbReply,    // RDY in answer to WDB
    SizeEcho,    // echo of the size word
    StampEcho,   // echo of the stamp (download)
    CountEcho,   // echo of the block count
    ClearPhase,  // the progress bytes and the ACK after CLR
    EndReply,    // RDY in answer to END after the clear phase
    BlockAck,    // the answer to a block (optionally a given block)
    FinalAck,    // the ACK of the final END (download)
    VdbReply,    // DAT in answer to VDB
    StampSend,   // the four stamp bytes of the version conversation
    EchoAck,     // the ACK of the host's stamp echo
    EndAck,      // the ACK of END (version conversation)
};

enum class FaultKind {
    Silent,     // no reply at all
    Reply,      // reply with `bytes` instead of the right reply (wrong echo, NAK, odd byte...)
    Split,      // the right reply, with a pause of pauseMs after its first byte
    Late,       // the right reply after pauseMs (a late beacon)
    Noise,      // `bytes` first, then after pauseMs the right reply (noise before the beacon)
    Disappear,  // the device goes away: the pty is closed, as an adapter pulled out
};

struct Fault {
    Step step = Step::SynEcho;
    FaultKind kind = FaultKind::Silent;
    int times = 1;                    // how many occurrences of the step it affects
    long block = -1;                  // BlockAck (Disappear too): only this block; -1 any
    std::vector<std::uint8_t> bytes;  // Reply, Noise
    int pauseMs = 0;                  // Split, Late, Noise
    int splitAt = 1;                  // Split: bytes of the reply sent before the pause

    bool operator==(const Fault&) const = default;
};

// Parses one --fault FAULT (see sim/README or --help); false with a message when malformed.
// The language: STEP:KIND[=ARGS][xTIMES][@BLOCK], e.g. "size-echo:reply=0000x5".
bool ParseFault(const std::string& text, Fault* fault, std::string* error);
// The text of a fault in that language (one ParseFault could have read), which ParseFault reads
// back as the same fault. Hex digits are upper case and a split always names its N:
// "split=1,80", never "split=80".
std::string FormatFault(const Fault& fault);
// The STEP word of the fault language ("size-echo" for Step::SizeEcho).
const char* StepName(Step step);
// The KIND word of the fault language ("reply" for FaultKind::Reply).
const char* KindName(FaultKind kind);
// The fault language as the program's --help shows it.
const char* FaultLanguageHelp();

// The USB serial adapter between the host and the device (--adapter MODEL).
enum class AdapterKind {
    Pty,                 // none: every byte is through at once, both ways (the default)
    Timer,               // device-to-host bytes wait for 62 of them or the latency timer
    NoDrain,             // host bytes not yet through when the host closes the port are lost
    GarbleOnRateChange,  // host bytes still in flight when the host changes its rate arrive
                         // garbled
};

struct AdapterModel {
    AdapterKind kind = AdapterKind::Pty;
    int timerMs = 16;  // Timer: the latency timer's period
};

// Parses an --adapter MODEL: pty, timer:MS (1 to 255), no-drain, garble-on-rate-change. False
// with a message when malformed.
bool ParseAdapter(const std::string& text, AdapterModel* model, std::string* error);
// The models as the program's --help shows them.
const char* AdapterHelp();

struct SimConfig {
    std::uint32_t stamp = 20150914;  // what the version conversation reports
    std::uint32_t clearBytes = 0;    // progress bytes sent during the clear phase
    int clearPaceMs = 0;             // pause before each progress byte and before the ACK
    std::uint32_t lineRate = 0;      // 0: unpaced; otherwise bytes take 10 bits at this rate
    int beaconIntervalMs = 20;
    bool verbose = false;  // every byte with milliseconds on stderr
    std::string savePath;  // write the payload here after each complete download
    bool mute = false;     // a port with nothing attached: never says anything
    // 0: one unit that stays for ever. N: N units in turn. A unit leaves after its complete
    // download, once a version query has been answered (or after unitStayMs without one); the
    // port is then silent for unitGapMs, and a fresh unit with the original stamp comes.
    // After the Nth unit has left the port stays silent.
    int units = 0;
    int unitGapMs = 2000;
    int unitStayMs = 3000;
    // -1: none. Otherwise a written unit, once verified (or after unitStayMs), restarts to apply
    // its image: silent for this long, then it beacons again holding the new stamp, and stays
    // for unitStayMs (for ever with units 0) before it is taken away.
    int restartAfterMs = -1;
    // -1: none. Otherwise a written unit stays on the line for unitStayMs after its verification
    // and is then swapped for the next: after only this much silence, the next unit beacons,
    // holding the original stamp.
    int swapGapMs = -1;
    bool keepStamp = false;  // a complete download leaves the device's stamp as it was
    AdapterModel adapter;    // what stands between the host's port and the device
};

struct SimStats {
    int downloadsCompleted = 0;
    int versionQueries = 0;
    int beaconsAnswered = 0;
    int unitsLeft = 0;  // units that have come and gone (with SimConfig::units)
};

class DeviceSim {
  public:
    explicit DeviceSim(SimConfig config = {});
    ~DeviceSim();
    DeviceSim(const DeviceSim&) = delete;
    DeviceSim& operator=(const DeviceSim&) = delete;

    // Creates the pty and starts the device's thread. False with a reason on failure.
    bool Start(std::string* error = nullptr);
    void Stop();

    std::string DevicePath() const;  // "/dev/pts/7"
    std::string PortName() const;    // "pts/7"

    void AddFault(const Fault& fault);  // faults of one step are used in the order added
    void SetStamp(std::uint32_t stamp);

    // Every byte the host sent while its line was at 115200 baud, in order (all conversations).
    std::vector<std::uint8_t> HostBytes() const;
    // Every byte the host sent while its line was at 4800 baud (the FE FE FE answers, also
    // when the device reads them only after the host has moved to 115200).
    std::vector<std::uint8_t> DiscoveryBytes() const;
    void ClearLog();
    // The payload accepted by the last complete download (blocks in order).
    std::vector<std::uint8_t> Payload() const;
    std::uint32_t Stamp() const;
    SimStats Stats() const;
    // Line settings the host got wrong (rate, framing, not raw), one line each.
    std::vector<std::string> Problems() const;
    bool Gone() const;  // after a Disappear fault

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace sim
