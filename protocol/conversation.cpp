/*
 * Turns a conversation's result into one line for a person. Describe picks a phrase for each
 * reason and, for failures met during an exchange, adds the step or block where it happened.
 * ShownStamp gives the formatted stamp, or the placeholder when the result is not ok.
 */
#include "protocol/conversation.h"

#include <string>

#include "image/image.h"

namespace {

// "at step SYN" or "at block 17".
std::string Where(const ConversationResult& r) {
    // The block loop reports the block's index rather than the step name, as in "at block 17".
    if (r.step == BLOCK_STEP) {
        return "at block " + std::to_string(r.block);
    }
    if (!r.step.empty()) {
        return "at step " + r.step;
    }
    // With no step recorded, Joined returns the phrase alone.
    return {};
}

std::string Joined(const std::string& what, const std::string& where) {
    return where.empty() ? what : what + " " + where;
}

}  // namespace

std::string ConversationResult::Describe() const {
    const std::string where = Where(*this);
    switch (reason) {
        case FailReason::None:
            // A result that is not ok but carries no reason still reads "failed"; success reads
            // empty.
            return ok ? std::string{} : "failed";
        case FailReason::FileOpen:
            return "the DB file cannot be opened";
        case FailReason::FileTooShort:
            return "the DB file is shorter than its size word requires";
        case FailReason::BadMagic:
            return "the DB file does not carry the image magic";
        case FailReason::FileRead:
            return "reading the DB file failed";
        case FailReason::NoDevice:
            return "no device answered";
        case FailReason::NoReply:
            return Joined("the device stopped answering", where);
        case FailReason::BadReply:
            return Joined("the device gave a wrong reply", where);
        case FailReason::RetriesUsedUp:
            return Joined("retries used up", where);
        case FailReason::InvalidStamp:
            // "?" is shown when the device gave no stamp text.
            return "the device's stamp " + (stampText.empty() ? std::string{"?"} : stampText) +
                   " is not a valid date";
        case FailReason::PortGone:
            return Joined("the port went away", where);
        case FailReason::Stopped:
            return "stopped";
    }
    // Reached only for a value that is none of the listed enumerators.
    return "failed";
}

std::string ShownStamp(const ConversationResult& result) {
    // The stamp is formatted only when ok is true; any other result shows the placeholder.
    return result.ok ? FormatStamp(result.stampText) : std::string(STAMP_PLACEHOLDER);
}
