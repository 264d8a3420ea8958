// Small pieces shared by the two conversations.
#pragma once

#include <cstdint>
#include <cstring>

#include "protocol/conversation.h"
#include "protocol/wire.h"
#include "serial/serial_port.h"

namespace wire {

// Write results are never examined: a failed write shows up as a missing reply.
inline void WriteCommand(CSerialPort& serial, const Command& command) {
    for (std::uint8_t letter : command) {
        serial.WriteByte(letter);
    }
}

inline bool IsCommand(const std::uint8_t* reply, const Command& command) {
    return std::memcmp(reply, command.data(), command.size()) == 0;
}

// Why a wait came back empty. A stop request and a port that went away are told apart from a
// silent device, so that a dead port ends the conversation at once instead of being retried.
inline FailReason SilenceReason(const CSerialPort& serial) {
    if (serial.StopRequested()) {
        return FailReason::Stopped;
    }
    if (serial.PortGone()) {
        return FailReason::PortGone;
    }
    return FailReason::NoReply;
}

}  // namespace wire
