// The dialog's two worker entry points, and what their conversations' endings mean to the
// dialog: the device stamp field, the message box and the buttons that come back. Every call
// into the window is served on the UI thread and waits for it.
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "app/downloader_dlg.h"
#include "image/image.h"
#include "protocol/ack_waits.h"
#include "serial/port_access.h"

// A conversation's progress on the dialog's bar, and the ending the dialog gives it.
class DialogSink : public IConversationSink {
  public:
    explicit DialogSink(CDownloaderDlg& dlg) : m_dlg(dlg) {}

    void SetProgressRange(std::uint32_t maximum) override {
        OnUi([&] { m_dlg.m_progress.SetRange(maximum); });
    }
    void SetProgressPos(std::uint32_t pos) override {
        OnUi([&] { m_dlg.m_progress.SetPos(pos); });
    }

    // The buttons the ending brings back, in its order. They are enabled by the UI thread once
    // the worker has ended: a button enabled earlier could start a handler that uses the file
    // or the port while the worker is still closing them.
    std::vector<DlgButton> TakeEnables() { return std::move(m_enables); }

    // After the ending: when the search found no device and ports were refused for permission,
    // the way out goes to stderr and becomes field 1008's tooltip; a later search without that
    // cause clears the tooltip. The window and its messages stay as they are.
    void ShowNoDeviceCause(const ConversationResult& result) {
        // A download refused for its file never searched: the last search's word stands.
        if (result.reason == FailReason::FileOpen || result.reason == FailReason::FileTooShort ||
            result.reason == FailReason::BadMagic) {
            return;
        }
        std::string hint;
        if (result.reason == FailReason::NoDevice) {
            hint = RefusedPermissionHint(m_dlg.m_serial.RefusedPorts());
        }
        if (!hint.empty()) {
            std::fprintf(stderr, "%s: %s\n", result.Describe().c_str(), hint.c_str());
        }
        OnUi([&] { m_dlg.SetDeviceHint(hint); });
    }

    // After a download's ending: when the device's ACKs came late (an adapter holding replies
    // back), the same line as the command line's goes to stderr.
    void ShowAckWaitHint(const ConversationResult& result) {
        const std::string hint = AckWaitHint(result.ackWaits, m_dlg.m_serial.SelectedPort());
        if (!hint.empty()) {
            std::fprintf(stderr, "%s\n", hint.c_str());
        }
    }

    std::string BinPath() {
        std::string path;
        OnUi([&] { path = m_dlg.m_strBinPath; });
        return path;
    }

  protected:
    void SetDeviceField(const std::string& text) {
        OnUi([&] { m_dlg.m_window->SetControlText(IDC_DEVICE_DB_VERSION, text); });
    }
    // Returns once the user has dismissed the box.
    void ShowMessage(const char* text) {
        OnUi([&] { m_dlg.m_window->MessageBox(text); });
    }
    void EnableLater(const std::vector<DlgButton>& buttons) {
        m_enables.insert(m_enables.end(), buttons.begin(), buttons.end());
    }
    void EnableNow(std::initializer_list<DlgButton> buttons) {
        OnUi([&] {
            for (DlgButton button : buttons) {
                m_dlg.EnableButton(button);
            }
        });
    }

    // Once the dialog is closing nothing more is shown: the stop flag is tested here and again
    // on the UI thread, where it is set, so no call slips in after the close began.
    void OnUi(const std::function<void()>& fn) {
        if (m_dlg.m_stopping.load()) {
            return;
        }
        m_dlg.m_window->CallOnUiThread([&] {
            if (!m_dlg.m_stopping.load()) {
                fn();
            }
        });
    }

    CDownloaderDlg& m_dlg;

  private:
    std::vector<DlgButton> m_enables;
};

namespace {

class DownloadSink : public DialogSink {
  public:
    using DialogSink::DialogSink;

    void OnResult(const ConversationResult& result) override {
        if (result.reason == FailReason::FileOpen) {
            // Nothing is held: the buttons come back at once, before the message, so that they
            // are not grey behind it. Bar, field and port stay untouched.
            EnableNow({DlgButton::Start, DlgButton::BinFileLoad, DlgButton::ProductDbVersion});
            ShowMessage(MSG_FILE_OPEN_FAILED);
            return;
        }
        // A success shows the stamp of the file as it was checked at its selection; the device
        // is not asked.
        SetDeviceField(result.ok ? FormatStamp(FileStamp()) : std::string(STAMP_PLACEHOLDER));
        ShowMessage(result.ok ? MSG_SUCCESS_DOWNLOAD : MSG_FAIL_DOWNLOAD);
        EnableLater(DownloadEndButtons());
    }

  private:
    // The path and the stamp belong to the UI thread; they are read there.
    std::string FileStamp() {
        std::string text;
        OnUi([&] { text = m_dlg.m_strFileStamp; });
        return text;
    }
};

class VersionQuerySink : public DialogSink {
  public:
    using DialogSink::DialogSink;

    // Start comes back only with a path held, whether or not the query succeeded.
    void OnResult(const ConversationResult& result) override {
        SetDeviceField(ShownStamp(result));
        bool hasPath = false;
        OnUi([&] { hasPath = !m_dlg.m_strBinPath.empty(); });
        EnableLater(VersionQueryEndButtons(hasPath));
    }
};

}  // namespace

std::vector<DlgButton> DownloadEndButtons() {
    return {DlgButton::ProductDbVersion, DlgButton::Start, DlgButton::BinFileLoad};
}

std::vector<DlgButton> VersionQueryEndButtons(bool hasPath) {
    std::vector<DlgButton> buttons = {DlgButton::ProductDbVersion, DlgButton::BinFileLoad};
    if (hasPath) {
        buttons.push_back(DlgButton::Start);
    }
    return buttons;
}

unsigned DownloadThreadProc(void* param) {
    auto* dlg = static_cast<CDownloaderDlg*>(param);
    DownloadSink sink(*dlg);
    const std::string path = sink.BinPath();
    const ConversationResult result = RunDownload(dlg->m_serial, dlg->m_file, path, sink);
    sink.ShowNoDeviceCause(result);
    sink.ShowAckWaitHint(result);
    dlg->WorkerFinished(sink.TakeEnables());
    return 0;
}

unsigned VersionQueryThreadProc(void* param) {
    auto* dlg = static_cast<CDownloaderDlg*>(param);
    VersionQuerySink sink(*dlg);
    sink.ShowNoDeviceCause(RunVersionQuery(dlg->m_serial, sink));
    dlg->WorkerFinished(sink.TakeEnables());
    return 0;
}
