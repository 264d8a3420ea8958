#include "serial/serial_port.h"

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

CSerialPort::CSerialPort() : m_hComm(INVALID_HANDLE_VALUE) {
    m_selectedPort[0] = '\0';
}

// A port still open here would stay locked against every later open in this process, so it
// is closed (quietly: the observer may be gone already).
CSerialPort::~CSerialPort() {
    if (IsOpen()) {
        serial_platform::CloseDevice(m_hComm);
        m_hComm = INVALID_HANDLE_VALUE;
    }
}

bool CSerialPort::IsOpen() const {
    return m_hComm != INVALID_HANDLE_VALUE;
}

void CSerialPort::SetPortLister(PortLister lister) {
    m_lister = std::move(lister);
}

void CSerialPort::CloseHandleOnly() {
    if (IsOpen()) {
        serial_platform::PurgeInput(m_hComm);
        serial_platform::CloseDevice(m_hComm);
    }
    m_hComm = INVALID_HANDLE_VALUE;
}

int CSerialPort::FailOpen(const char* name, std::uint32_t baud, int result) {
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

    serial_platform::OpenError error = serial_platform::OpenError::None;
    m_hComm = serial_platform::OpenDevice(portName.c_str(), &error);
    if (baud == 0) {
        // A port that did open stays open until the next ClosePort or OpenPort.
        return FailOpen(portName.c_str(), baud, SP_BAD_BAUD);
    }
    if (!IsOpen()) {
        return FailOpen(portName.c_str(), baud, SP_NO_PORT);
    }
    if (!serial_platform::ConfigureLine(m_hComm, baud)) {
        CloseHandleOnly();
        return FailOpen(portName.c_str(), baud, SP_BAD_BAUD);
    }

    // Close and open again; the line keeps its settings across the reopen, and they are
    // applied once more so the new descriptor is raw 8N1 at baud whatever the driver kept.
    CloseHandleOnly();
    m_hComm = serial_platform::OpenDevice(portName.c_str(), &error);
    if (!IsOpen()) {
        return FailOpen(portName.c_str(), baud, SP_NO_PORT);
    }
    if (!serial_platform::ConfigureLine(m_hComm, baud)) {
        CloseHandleOnly();
        return FailOpen(portName.c_str(), baud, SP_NO_PORT);
    }

    // Only bytes that arrive after the open are heard. Output is not flushed: this descriptor
    // has written nothing, and on a pty an output flush would also drop bytes the peer has not
    // read yet from the previous descriptor (the beacon answer just before the reopen).
    serial_platform::PurgeInput(m_hComm);
    if (m_observer != nullptr) {
        m_observer->OnOpen(portName, baud, true);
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
    // Drain first: an ACK just written must reach the device, never be flushed away.
    serial_platform::DrainOutput(m_hComm);
    serial_platform::PurgeInput(m_hComm);
    if (m_observer != nullptr) {
        m_observer->OnPurge();
    }
}

std::uint32_t CSerialPort::ReadRequest(std::uint8_t* dst, std::uint32_t k) {
    const serial_platform::IoResult r =
        serial_platform::Read(m_hComm, dst, k, READ_INTERVAL_MS, ReadTotalMs(k));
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
    if (ReadRequest(&byte, 1) != 1) {
        return SP_NO_DATA;
    }
    *dst = byte;
    return SP_OK;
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
    const std::uint32_t count = ReadRequest(buffer, k);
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
    for (;;) {
        if (StopRequested()) {
            return false;
        }
        // Unsigned 32-bit difference: a wrap of the counter neither ends nor stretches a wait.
        const std::uint32_t elapsed = GetTickCount32() - start;
        if (elapsed >= timeoutMs) {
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

int CSerialPort::ListPorts() {
    const std::vector<PortInfo> ports = m_lister ? m_lister() : SystemPortList();
    int count = 0;
    for (const PortInfo& port : ports) {
        if (count == PORT_TABLE_SLOTS) {
            break;
        }
        // A name that does not fit a slot is skipped; it takes no slot.
        if (port.name.empty() || port.name.size() > PORT_NAME_SIZE - 1) {
            continue;
        }
        CopyName(m_portNames[count], port.name.c_str());
        ++count;
    }
    return count;
}

bool CSerialPort::ProbePort(const char* name, std::uint8_t probe, std::uint32_t baud) {
    if (OpenPort(name, baud) != SP_OK) {
        return false;  // absent or held by another program: passed over without listening
    }
    std::uint8_t first = 0;
    if (!WaitByte(BEACON_WINDOW_MS, &first)) {
        return false;
    }
    // Only the first byte heard counts: noise fails the port at once.
    return first == probe;
}

void CSerialPort::AnswerBeacon() {
    for (int i = 0; i < BEACON_ANSWER_COUNT; ++i) {
        WriteByte(BEACON_ANSWER);
    }
}

int CSerialPort::FindDevice(std::uint8_t probe, std::uint32_t baud) {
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
