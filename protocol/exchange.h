// Small pieces shared by the two conversations.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "protocol/conversation.h"
#include "protocol/wire.h"
#include "serial/serial_port.h"

namespace wire {

// Write results are never examined: a failed write shows up as a missing reply.
inline void WriteCommand(IDevicePort& serial, const Command& command) {
    for (std::uint8_t letter : command) {
        serial.WriteByte(letter);
    }
}

// Discovery at 4800 baud, then the device's port again at 115200; onFound runs between the two.
// Nothing when the port is open, otherwise why no device was found.
template <typename OnFound>
std::optional<FailReason> FindAndOpen(IDevicePort& port, OnFound onFound) {
    if (port.FindDevice(BEACON, DISCOVERY_BAUD) != SP_OK) {
        return port.StopRequested() ? FailReason::Stopped : FailReason::NoDevice;
    }
    onFound();
    // Not examined: a port that did not open shows as a missing SYN echo.
    port.OpenSelectedPort(CONVERSATION_BAUD);
    return std::nullopt;
}

inline bool IsCommand(const std::uint8_t* reply, const Command& command) {
    return std::memcmp(reply, command.data(), command.size()) == 0;
}

// Why a wait came back empty. A stop request and a port that went away are told apart from a
// silent device, so that a dead port ends the conversation at once instead of being retried.
inline FailReason SilenceReason(const IDevicePort& serial) {
    if (serial.StopRequested()) {
        return FailReason::Stopped;
    }
    if (serial.PortGone()) {
        return FailReason::PortGone;
    }
    return FailReason::NoReply;
}

}  // namespace wire
