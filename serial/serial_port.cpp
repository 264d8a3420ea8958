#include "serial/serial_port.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "serial/platform.h"
#include "serial/tick.h"

namespace {

using serial_platform::READ_INTERVAL_MS;
using serial_platform::READ_TOTAL_CONSTANT_MS;
using serial_platform::READ_TOTAL_MS_PER_BYTE;
using serial_platform::WRITE_TOTAL_CONSTANT_MS;
using serial_platform::WRITE_TOTAL_MS_PER_BYTE;

// How long a wait on a closed object sleeps between looks at the clock: short against any
// time-out, long enough that the wait costs next to no processor time.
constexpr std::uint32_t CLOSED_WAIT_STEP_MS = 2;

constexpr int BEACON_ANSWER_COUNT = 3;

// A drain looks at the driver's queue this often, and looks at a stop request as often.
constexpr std::chrono::milliseconds DRAIN_STEP{1};
constexpr std::uint32_t BITS_PER_BYTE = 10;  // start bit, 8 data bits, stop bit

using SteadyClock = std::chrono::steady_clock;

// The time n bytes take on a line at baud.
SteadyClock::duration LineTime(std::uint32_t n, std::uint32_t baud) {
    if (baud == 0) {
        return {};
    }
    const std::uint64_t nanos = std::uint64_t{n} * BITS_PER_BYTE * 1000000000ull / baud;
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(nanos));
}

class PlatformLineControl : public ILineControl {
  public:
    serial_platform::LowLatency RequestLowLatency(serial_platform::Handle handle) override {
        return serial_platform::RequestLowLatency(handle);
    }
    void RestoreLatency(serial_platform::Handle handle) override {
        serial_platform::RestoreLatency(handle);
    }
    std::uint32_t PendingOutput(serial_platform::Handle handle) override {
        return serial_platform::PendingOutput(handle);
    }
};

std::uint32_t ReadTotalMs(std::uint32_t k) {
    return READ_TOTAL_MS_PER_BYTE * k + READ_TOTAL_CONSTANT_MS;
}

std::uint32_t WriteTotalMs(std::uint32_t k) {
    return WRITE_TOTAL_MS_PER_BYTE * k + WRITE_TOTAL_CONSTANT_MS;
}

// Copies a name into a slot of PORT_NAME_SIZE bytes; the caller has checked the length.
void CopyName(char (&slot)[PORT_NAME_SIZE], const char* name) {
    std::memset(slot, 0, sizeof slot);
    std::strncpy(slot, name, PORT_NAME_SIZE - 1);
}

}  // namespace

ILineControl& SystemLineControl() {
    static PlatformLineControl control;
    return control;
}

CSerialPort::CSerialPort() : m_hComm(INVALID_HANDLE_VALUE), m_control(&SystemLineControl()) {
    m_selectedPort[0] = '\0';
}

// A port still open here would stay locked against every later open in this process, so it
// is closed (quietly: the observer may be gone already).
CSerialPort::~CSerialPort() {
    if (IsOpen()) {
        RestoreLatency();
        serial_platform::CloseDevice(m_hComm);
        m_hComm = INVALID_HANDLE_VALUE;
    }
}

void CSerialPort::SetLineControl(ILineControl* control) {
    m_control = control != nullptr ? control : &SystemLineControl();
}

void CSerialPort::RestoreLatency() {
    if (m_latencyTaken) {
        m_control->RestoreLatency(m_hComm);
        m_latencyTaken = false;
    }
}

bool CSerialPort::IsOpen() const {
    return m_hComm != INVALID_HANDLE_VALUE;
}

void CSerialPort::SetPortLister(PortLister lister) {
    m_lister = std::move(lister);
    // The port of the last success belongs to the list it came from: under a new list its name
    // may be another device's (a station's slot whose adapters were renumbered).
    m_selectedPort[0] = '\0';
}

void CSerialPort::CloseHandleOnly() {
    if (IsOpen()) {
        serial_platform::PurgeInput(m_hComm);
        RestoreLatency();
        serial_platform::CloseDevice(m_hComm);
    }
    m_hComm = INVALID_HANDLE_VALUE;
}

int CSerialPort::FailOpen(const char* name, std::uint32_t baud, int result,
                          serial_platform::OpenError error) {
    m_lastOpenError = error;
    if (m_observer != nullptr) {
        m_observer->OnOpen(name, baud, false);
    }
    return result;
}

int CSerialPort::OpenPort(const char* name, std::uint32_t baud) {
    // The name may be m_selectedPort or a slot of the table: keep a copy before anything runs.
    const std::string portName = name != nullptr ? name : "";
    ClosePort();
    m_gone = false;

    using serial_platform::OpenError;
    OpenError error = OpenError::None;
    m_hComm = serial_platform::OpenDevice(portName.c_str(), &error);
    if (baud == 0) {
        // A port that did open stays open until the next ClosePort or OpenPort.
        return FailOpen(portName.c_str(), baud, SP_BAD_BAUD, error);
    }
    if (!IsOpen()) {
        return FailOpen(portName.c_str(), baud, SP_NO_PORT, error);
    }
    if (!serial_platform::ConfigureLine(m_hComm, baud)) {
        CloseHandleOnly();
        return FailOpen(portName.c_str(), baud, SP_BAD_BAUD, OpenError::Other);
    }

    // Close and open again; the line keeps its settings across the reopen, and they are
    // applied once more so the new descriptor is raw 8N1 at baud whatever the driver kept.
    CloseHandleOnly();
    m_hComm = serial_platform::OpenDevice(portName.c_str(), &error);
    if (!IsOpen()) {
        return FailOpen(portName.c_str(), baud, SP_NO_PORT, error);
    }
    if (!serial_platform::ConfigureLine(m_hComm, baud)) {
        CloseHandleOnly();
        return FailOpen(portName.c_str(), baud, SP_NO_PORT, OpenError::Other);
    }

    // An adapter that holds received bytes for its latency timer would add up to its timer to
    // every reply; the port is used as it is when the driver will not have it otherwise.
    m_lowLatency = m_control->RequestLowLatency(m_hComm);
    m_latencyTaken = m_lowLatency == serial_platform::LowLatency::Taken;

    // Only bytes that arrive after the open are heard. Output is not flushed: this descriptor
    // has written nothing, and on a pty an output flush would also drop bytes the peer has not
    // read yet from the previous descriptor (the beacon answer just before the reopen).
    serial_platform::PurgeInput(m_hComm);
    m_lastOpenError = OpenError::None;
    m_baud = baud;
    if (m_observer != nullptr) {
        m_observer->OnOpen(portName, baud, true);
        if (m_lowLatency != serial_platform::LowLatency::NotAsked) {
            m_observer->OnLowLatency(m_lowLatency);
        }
    }
    return SP_OK;
}

void CSerialPort::ClosePort() {
    const bool wasOpen = IsOpen();
    CloseHandleOnly();
    if (wasOpen && m_observer != nullptr) {
        m_observer->OnClose();
    }
}

void CSerialPort::Purge() {
    if (!IsOpen()) {
        return;
    }
    if (serial_platform::DrainBeforePurge()) {
        Drain();
    }
    serial_platform::PurgeInput(m_hComm);
    if (m_observer != nullptr) {
        m_observer->OnPurge();
    }
}

bool CSerialPort::Drain(std::uint32_t recent) {
    if (!IsOpen()) {
        return true;
    }
    const std::uint32_t pending = m_control->PendingOutput(m_hComm);
    const SteadyClock::duration chipTime =
        recent == 0 ? SteadyClock::duration{}
                    : LineTime(recent, m_baud) + std::chrono::milliseconds(DRAIN_SETTLE_MS);
    const SteadyClock::time_point deadline = SteadyClock::now() + LineTime(pending, m_baud) +
                                             chipTime + std::chrono::milliseconds(DRAIN_MARGIN_MS);
    // Sleeps until `until` or one step, whichever is sooner; false when the wait must end.
    auto sleepTowards = [&](SteadyClock::time_point until) {
        const SteadyClock::time_point now = SteadyClock::now();
        if (StopRequested() || now >= deadline) {
            return false;
        }
        const SteadyClock::time_point wake = std::min({until, deadline, now + DRAIN_STEP});
        std::this_thread::sleep_for(std::max(wake - now, SteadyClock::duration{1}));
        return true;
    };
    // The driver lets go of our bytes.
    while (m_control->PendingOutput(m_hComm) != 0) {
        if (!sleepTowards(deadline)) {
            return false;
        }
    }
    // A chip may still hold the last bytes after its driver reported them gone.
    const SteadyClock::time_point settled = SteadyClock::now() + chipTime;
    while (SteadyClock::now() < settled) {
        if (!sleepTowards(settled)) {
            return false;
        }
    }
    return !StopRequested();
}

std::uint32_t CSerialPort::ReadRequest(std::uint8_t* dst, std::uint32_t k, std::uint32_t totalMs) {
    const serial_platform::IoResult r =
        serial_platform::Read(m_hComm, dst, k, READ_INTERVAL_MS, totalMs);
    if (r.gone) {
        m_gone = true;
    }
    if (r.count > 0 && m_observer != nullptr) {
        m_observer->OnRead(dst, r.count);
    }
    return r.count;
}

int CSerialPort::ReadByte(std::uint8_t* dst) {
    if (!IsOpen()) {
        return SP_NO_PORT;
    }
    std::uint8_t byte = 0;
    if (ReadRequest(&byte, 1, ReadTotalMs(1)) != 1) {
        return SP_NO_DATA;
    }
    *dst = byte;
    return SP_OK;
}

bool CSerialPort::ReadByteWithin(std::uint32_t totalMs, std::uint8_t* dst) {
    if (!IsOpen() || StopRequested() || totalMs == 0) {
        return false;
    }
    std::uint8_t byte = 0;
    if (ReadRequest(&byte, 1, totalMs) != 1) {
        return false;
    }
    *dst = byte;
    return true;
}

int CSerialPort::ReadBytes(std::uint8_t* dst, std::uint32_t n) {
    if (!IsOpen()) {
        return SP_NO_PORT;
    }
    // A request for more than the buffer holds reads what fits: a short read, as the read
    // rule allows for any request. No caller asks for more than 4 bytes.
    std::uint8_t buffer[READ_BUFFER_SIZE];
    const std::uint32_t k = n < READ_BUFFER_SIZE ? n : READ_BUFFER_SIZE;
    if (k == 0) {
        return SP_NO_DATA;
    }
    const std::uint32_t count = ReadRequest(buffer, k, ReadTotalMs(k));
    if (count == 0) {
        return SP_NO_DATA;
    }
    // Bytes past the count keep what they held: callers compare against a prefilled buffer.
    std::memcpy(dst, buffer, count);
    return SP_OK;
}

std::uint32_t CSerialPort::WriteRequest(const std::uint8_t* src, std::uint32_t k) {
    const serial_platform::IoResult r = serial_platform::Write(m_hComm, src, k, WriteTotalMs(k));
    if (r.gone) {
        m_gone = true;
    }
    if (r.count > 0 && m_observer != nullptr) {
        m_observer->OnWrite(src, r.count);
    }
    return r.count;
}

int CSerialPort::WriteByte(std::uint8_t value) {
    if (!IsOpen()) {
        return SP_NO_PORT;
    }
    return WriteRequest(&value, 1) == 1 ? SP_OK : SP_WRITE_FAILED;
}

int CSerialPort::WriteBytes(const std::uint8_t* src, std::uint32_t n) {
    if (!IsOpen()) {
        return SP_NO_PORT;
    }
    if (n == 0) {
        return SP_WRITE_FAILED;
    }
    const std::uint32_t count = WriteRequest(src, n);
    // The count itself on success (128 for a block); no caller examines it.
    return count == 0 ? SP_WRITE_FAILED : static_cast<int>(count);
}

template <typename Attempt>
bool CSerialPort::Wait(std::uint32_t timeoutMs, Attempt attempt) {
    const std::uint32_t start = GetTickCount32();
    for (bool first = true;; first = false) {
        if (StopRequested()) {
            return false;
        }
        // Unsigned 32-bit difference: a wrap of the counter neither ends nor stretches a wait.
        const std::uint32_t elapsed = GetTickCount32() - start;
        // An open port is looked at once however late this thread got to it (a busy machine
        // may hold it up for longer than the wait): a reply already there counts. A wait of
        // no time reads nothing.
        if (elapsed >= timeoutMs && (timeoutMs == 0 || !first || !IsOpen())) {
            return false;
        }
        if (!IsOpen()) {
            // Nothing to read and nothing to pace the loop: sleep instead of spinning.
            const std::uint32_t left = timeoutMs - elapsed;
            const std::uint32_t step = left < CLOSED_WAIT_STEP_MS ? left : CLOSED_WAIT_STEP_MS;
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
            continue;
        }
        // On an open port each attempt blocks for its read time-out while the line is silent,
        // also on a port that has gone away.
        if (attempt() == SP_OK) {
            return true;
        }
    }
}

bool CSerialPort::WaitByte(std::uint32_t timeoutMs, std::uint8_t* dst) {
    return Wait(timeoutMs, [&] { return ReadByte(dst); });
}

bool CSerialPort::WaitBytes(std::uint32_t timeoutMs, std::uint8_t* dst, std::uint32_t n) {
    return Wait(timeoutMs, [&] { return ReadBytes(dst, n); });
}

bool FitsPortTable(const std::string& name) {
    return !name.empty() && name.size() < PORT_NAME_SIZE;
}

std::vector<PortInfo> PortTable(const std::vector<PortInfo>& listed) {
    std::vector<PortInfo> table;
    for (const PortInfo& port : listed) {
        if (table.size() == static_cast<std::size_t>(PORT_TABLE_SLOTS)) {
            break;
        }
        if (FitsPortTable(port.name)) {
            table.push_back(port);
        }
    }
    return table;
}

int CSerialPort::ListPorts() {
    const std::vector<PortInfo> table = PortTable(m_lister ? m_lister() : SystemPortList());
    int count = 0;
    for (const PortInfo& port : table) {
        CopyName(m_portNames[count++], port.name.c_str());
    }
    return count;
}

int CSerialPort::OpenSelectedPort(std::uint32_t baud) {
    return OpenPort(m_selectedPort, baud);
}

void CSerialPort::NoteRefused(const char* name) {
    for (const RefusedPort& r : m_refused) {
        if (r.name == name) {
            return;  // the first candidate, refused again in its turn
        }
    }
    m_refused.push_back({name, m_lastOpenError});
}

bool CSerialPort::ProbePort(const char* name, std::uint8_t probe, std::uint32_t baud) {
    if (OpenPort(name, baud) != SP_OK) {
        NoteRefused(name);
        return false;  // absent, busy or not ours to open: passed over without listening
    }
    std::uint8_t first = 0;
    if (!WaitByte(BEACON_WINDOW_MS, &first)) {
        return false;
    }
    // Only the first byte heard counts: noise fails the port at once.
    return first == probe;
}

// The answer must reach the device before the port is closed and opened again at the
// conversation's rate: a driver need not drain on close (a Windows USB serial driver may drop
// what it still holds), and a chip that changes its rate with bytes still queued sends them at
// the new rate, where the device cannot read them.
void CSerialPort::AnswerBeacon() {
    for (int i = 0; i < BEACON_ANSWER_COUNT; ++i) {
        WriteByte(BEACON_ANSWER);
    }
    Drain(BEACON_ANSWER_COUNT);
}

int CSerialPort::FindDevice(std::uint8_t probe, std::uint32_t baud) {
    m_refused.clear();
    const int listed = ListPorts();
    if (listed == 0) {
        return SP_NO_PORTS_LISTED;
    }

    // The port of the last success goes first, listed or not. Port names here never begin
    // with 'C' as COM ports do, so any remembered name counts.
    if (m_selectedPort[0] != '\0' && !StopRequested()) {
        char first[PORT_NAME_SIZE];
        std::memcpy(first, m_selectedPort, sizeof first);
        if (ProbePort(first, probe, baud)) {
            AnswerBeacon();
            ClosePort();
            return SP_OK;
        }
    }

    // The scan probes every slot in order, the first candidate again in its turn.
    for (int d = 0; d < listed; ++d) {
        if (StopRequested()) {
            return SP_NO_PORT;
        }
        if (ProbePort(m_portNames[d], probe, baud)) {
            std::memcpy(m_selectedPort, m_portNames[d], sizeof m_selectedPort);
            AnswerBeacon();
            ClosePort();
            return SP_OK;
        }
    }
    // The port probed last may still be open; the caller closes it.
    return SP_NO_PORT;
}
