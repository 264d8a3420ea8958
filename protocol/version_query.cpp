// The version query: at most two attempts, each from discovery to END, then the stamp check.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "image/image.h"
#include "protocol/conversation.h"
#include "protocol/exchange.h"
#include "protocol/wire.h"
#include "serial/serial_port.h"

namespace {

using wire::ACK;
using wire::NAK;
using wire::SPACE;

class VersionQuery {
  public:
    VersionQuery(IDevicePort& serial, IConversationSink& sink) : m_serial(serial), m_sink(sink) {}

    ConversationResult Run() {
        for (int attempt = 1;; ++attempt) {
            if (Attempt()) {
                m_result.ok = true;
                m_result.reason = FailReason::None;
                m_result.step.clear();
                break;
            }
            // A stop request skips the second attempt.
            if (attempt == wire::VERSION_ATTEMPTS || m_result.reason == FailReason::Stopped) {
                break;
            }
            m_serial.ClosePort();
        }
        m_sink.OnResult(m_result);
        m_serial.ClosePort();
        return m_result;
    }

  private:
    bool Fail(FailReason reason, const char* step) {
        m_result.reason = reason;
        m_result.step = step;
        return false;
    }

    bool FailSilent(const char* step) { return Fail(wire::SilenceReason(m_serial), step); }

    // Every failure counts alike, also a stamp that fails validation after a complete
    // conversation.
    bool Attempt() {
        m_result.stampText.clear();
        if (!FindAndOpen() || !Synchronise() || !RequestVersion() || !ReceiveStamp() ||
            !EchoStamp() || !EndConversation()) {
            return false;
        }
        m_result.stampText = StampToText(StampFromBytes(m_stamp.data()));
        if (!IsValidStamp(m_result.stampText)) {
            return Fail(FailReason::InvalidStamp, "stamp");
        }
        return true;
    }

    // Discovery at 4800 baud, then the device's port again at 115200.
    bool FindAndOpen() {
        if (const auto missing = wire::FindAndOpen(m_serial, [] {})) {
            return Fail(*missing, "discovery");
        }
        return true;
    }

    // SYN and its echo. The reply buffer is not refilled: in a second attempt it still holds what
    // the first one left there.
    bool Synchronise() {
        wire::WriteCommand(m_serial, wire::SYN);
        if (!m_serial.WaitBytes(wire::REPLY_TIMEOUT_MS, m_reply.data(), 3)) {
            return FailSilent("SYN");
        }
        if (!wire::IsCommand(m_reply.data(), wire::SYN)) {
            return Fail(FailReason::BadReply, "SYN");
        }
        return true;
    }

    // VDB, answered by DAT and acknowledged. The only NAK of the query answers a wrong reply to
    // VDB.
    bool RequestVersion() {
        m_serial.Purge();
        std::memset(m_reply.data(), SPACE, 3);
        wire::WriteCommand(m_serial, wire::VDB);
        if (!m_serial.WaitBytes(wire::REPLY_TIMEOUT_MS, m_reply.data(), 3)) {
            return FailSilent("VDB");
        }
        if (!wire::IsCommand(m_reply.data(), wire::DAT)) {
            m_serial.WriteByte(NAK);
            return Fail(FailReason::BadReply, "VDB");
        }
        m_serial.WriteByte(ACK);
        m_reply.fill(SPACE);
        return true;
    }

    // The four stamp bytes. The stamp buffer is not refilled; a short read leaves its older bytes
    // in place.
    bool ReceiveStamp() {
        if (!m_serial.WaitBytes(wire::REPLY_TIMEOUT_MS, m_stamp.data(), 4)) {
            return FailSilent("stamp");
        }
        return true;
    }

    // The echo of the stamp: the buffer goes back as it stands; the device judges it.
    bool EchoStamp() {
        m_serial.WriteBytes(m_stamp.data(), 4);
        m_reply[0] = SPACE;
        return ExpectAck("stamp echo");
    }

    // END, answered by ACK; no purge before it.
    bool EndConversation() {
        std::memset(m_reply.data(), SPACE, 3);
        wire::WriteCommand(m_serial, wire::END);
        return ExpectAck("END");
    }

    bool ExpectAck(const char* step) {
        if (!m_serial.WaitByte(wire::REPLY_TIMEOUT_MS, m_reply.data())) {
            return FailSilent(step);
        }
        if (m_reply[0] != ACK) {
            return Fail(FailReason::BadReply, step);
        }
        return true;
    }

    IDevicePort& m_serial;
    IConversationSink& m_sink;
    ConversationResult m_result;
    std::array<std::uint8_t, 4> m_reply{};
    std::array<std::uint8_t, 4> m_stamp{};
};

}  // namespace

ConversationResult RunVersionQuery(IDevicePort& serial, IConversationSink& sink) {
    return VersionQuery(serial, sink).Run();
}

ConversationResult RunVersionQuery(IDevicePort& serial) {
    IConversationSink quiet;
    return RunVersionQuery(serial, quiet);
}

std::string StampCheck::Failure() const {
    return "verify failed: the device reports " + ShownStamp(asked);
}

StampCheck VerifyStamp(IDevicePort& serial, const std::string& imageStampText) {
    StampCheck check;
    check.asked = RunVersionQuery(serial);
    check.matches = check.asked.ok && check.asked.stampText == imageStampText;
    return check;
}
