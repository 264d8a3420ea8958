// The dialog's two worker entry points and the sink through which a conversation reaches the
// dialog. Every call into the window is served on the UI thread and waits for it.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/downloader_dlg.h"
#include "serial/port_access.h"

class DialogSink : public IConversationSink {
  public:
    // early: a download's buttons may come back before its message when it holds nothing.
    DialogSink(CDownloaderDlg& dlg, bool early) : m_dlg(dlg), m_early(early) {}

    void SetProgressRange(std::uint32_t maximum) override {
        OnUi([&] { m_dlg.m_progress.SetRange(maximum); });
    }
    void SetProgressPos(std::uint32_t pos) override {
        // The full value goes to the control, which shows a position past its range as full.
        OnUi([&] { m_dlg.m_progress.SetPos(pos); });
    }
    void SetDeviceStamp(const std::string& text) override {
        OnUi([&] { m_dlg.m_window->SetControlText(IDC_DEVICE_DB_VERSION, text); });
    }
    void ShowMessage(const std::string& text) override {
        OnUi([&] { m_dlg.m_window->MessageBox(text); });
    }
    // While the worker holds the file or the port, the ending's buttons are kept and enabled by
    // the UI thread when the worker has ended: a button enabled earlier could start a handler
    // that uses the file or the port while the worker is still closing them. A download holding
    // neither (its file would not open) enables them at once, before its message, so they are
    // not grey behind it. That is decided at the first button, before any of them could let a
    // handler reach the file.
    void EnableButton(DlgButton button) override {
        if (!m_enableAtOnce.has_value()) {
            m_enableAtOnce = m_early && !m_dlg.m_file.IsOpen() && !m_dlg.m_serial.IsOpen();
        }
        if (*m_enableAtOnce) {
            OnUi([&] { m_dlg.EnableButton(button); });
        } else {
            m_enables.push_back(button);
        }
    }
    // The path and the stamp belong to the UI thread; they are read there.
    bool HasBinPath() override {
        bool has = false;
        OnUi([&] { has = !m_dlg.m_strBinPath.empty(); });
        return has;
    }
    std::string FileStampText() override {
        std::string text;
        OnUi([&] { text = m_dlg.m_strFileStamp; });
        return text;
    }

    std::string BinPath() {
        std::string path;
        OnUi([&] { path = m_dlg.m_strBinPath; });
        return path;
    }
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

  private:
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
    std::vector<DlgButton> m_enables;
    bool m_early;
    std::optional<bool> m_enableAtOnce;
};

unsigned DownloadThreadProc(void* param) {
    auto* dlg = static_cast<CDownloaderDlg*>(param);
    DialogSink sink(*dlg, true);
    const std::string path = sink.BinPath();
    sink.ShowNoDeviceCause(RunDownload(dlg->m_serial, dlg->m_file, path, sink));
    dlg->WorkerFinished(sink.TakeEnables());
    return 0;
}

unsigned VersionQueryThreadProc(void* param) {
    auto* dlg = static_cast<CDownloaderDlg*>(param);
    DialogSink sink(*dlg, false);
    sink.ShowNoDeviceCause(RunVersionQuery(dlg->m_serial, sink));
    dlg->WorkerFinished(sink.TakeEnables());
    return 0;
}
