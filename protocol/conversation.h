// The two conversations with the device, against a narrow sink that the dialog and the
// command line both implement.
#pragma once

#include <cstdint>
#include <string>

class CSerialPort;
class DbFile;

enum class DlgButton { ProductDbVersion, BinFileLoad, Start };

// What a conversation changes outside itself. The dialog serves these on its UI thread (a
// worker's call blocks until served); the command line prints or ignores them.
class IConversationSink {
  public:
    virtual ~IConversationSink() = default;
    virtual void SetProgressRange(std::uint32_t maximum) = 0;  // range 0..maximum
    virtual void SetProgressPos(std::uint32_t pos) = 0;
    virtual void SetDeviceStamp(const std::string& text) = 0;  // field 1008
    virtual void ShowMessage(const std::string& text) = 0;     // returns once dismissed
    virtual void EnableButton(DlgButton button) = 0;
    // The version query reads the path once, at its end: Start comes back only with a path.
    virtual bool HasBinPath() = 0;
    // The download reads the selected file's stamp text once, after a success.
    virtual std::string FileStampText() = 0;
};

enum class FailReason {
    None,
    FileOpen,       // the DB file cannot be opened
    FileTooShort,   // the length rule of the download check
    BadMagic,       // the magic of the download check
    FileRead,       // the platform failed reading or seeking the open DB file
    NoDevice,       // discovery found no device (or no port is listed)
    NoReply,        // the device stopped answering (step, block)
    BadReply,       // a reply other than the expected one, no retry allowed
    RetriesUsedUp,  // a header value or a block was refused too often
    InvalidStamp,   // version query: the conversation completed but the stamp is not a date
    PortGone,       // the port went away under the conversation
    Stopped,        // the program is closing
};

// The step name of a failure in the block loop; the block index is in ConversationResult::block.
inline constexpr const char* BLOCK_STEP = "block";

struct ConversationResult {
    bool ok = false;
    FailReason reason = FailReason::None;
    std::string step;         // the exchange that failed: "SYN", "WDB", "size word", ...
    std::uint32_t block = 0;  // for failures in the block loop
    std::string stampText;    // version query: the device's stamp text when one was read
    // One line for a person: why it failed ("no device answered", "the device stopped
    // answering at block 17", ...). Empty on success.
    std::string Describe() const;
};

// The progress maximum of a download of `blocks` blocks: one position per block, one per 512
// blocks for the device's clear-phase progress bytes, and 40 for the fixed steps. The full 32-bit
// sum: a bar whose maximum wrapped at 16 bits would run past its end.
inline std::uint32_t ProgressMaximum(std::uint32_t blocks) {
    return blocks + (blocks >> 9) + 40;
}

// The download of the image at path into the device. Runs every step including the ending:
// message, device stamp field, buttons, then closes the file and the port.
ConversationResult RunDownload(CSerialPort& serial, DbFile& file, const std::string& path,
                               IConversationSink& sink);

// The version query with its two attempts and its ending (field 1008, buttons, port closed).
ConversationResult RunVersionQuery(CSerialPort& serial, IConversationSink& sink);
