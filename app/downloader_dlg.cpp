#include "app/downloader_dlg.h"

#include <utility>

#include "image/image.h"

namespace {

// Only these two spellings count: the comparison is exact and case-sensitive, and a text of
// fewer than four characters is compared whole, so it never passes.
bool HasBinExtension(const std::string& path) {
    const std::string tail = path.size() >= 4 ? path.substr(path.size() - 4) : path;
    return tail == ".bin" || tail == ".Bin";
}

}  // namespace

CDownloaderDlg::CDownloaderDlg() : m_hIcon(IDR_MAINFRAME) {
    // Closing during a worker makes every wait of the port give up at once.
    m_serial.SetStopFlag(&m_stopping);
}

CDownloaderDlg::~CDownloaderDlg() {
    m_serial.SetStopFlag(nullptr);
}

int CDownloaderDlg::DoModal(IDialogHost& host) {
    return host.RunModal(*this);
}

void CDownloaderDlg::ReleaseWindow() {
    if (m_window == nullptr) {
        return;
    }
    if (m_workerRunning) {
        // Tell it to stop, and serve what it asks of the window until it has ended: it may be
        // waiting on the UI thread right now.
        OnCancel();
        while (!m_worker.Ended()) {
            m_window->ServeWorkerCalls();
        }
        m_workerRunning = false;
    }
    m_worker.Join();
    Detach();
}

void CDownloaderDlg::Detach() {
    m_btnProductDbVersion.Detach();
    m_btnBinFileLoad.Detach();
    m_btnStart.Detach();
    m_progress.Detach();
    m_controlsBound = false;
    m_window = nullptr;
}

bool CDownloaderDlg::UpdateData(bool saveAndValidate) {
    if (m_window == nullptr) {
        return false;
    }
    DoDataExchange(saveAndValidate);
    return true;
}

void CDownloaderDlg::DoDataExchange(bool saveAndValidate) {
    if (!m_controlsBound) {
        m_btnProductDbVersion.Attach(m_window, IDC_PRODUCT_DB_VERSION);
        m_btnBinFileLoad.Attach(m_window, IDC_BIN_FILE_LOAD);
        m_btnStart.Attach(m_window, IDC_START);
        m_progress.Attach(m_window, IDC_PROGRESS);
        m_controlsBound = true;
    }
    if (saveAndValidate) {
        m_strBinPath = m_window->GetControlText(IDC_BIN_PATH);
        return;
    }
    if (m_window->GetControlText(IDC_BIN_PATH) != m_strBinPath) {
        // The edit notifies its change inside this call, and the nested path check may rewrite
        // m_strBinPath: hand the window a copy.
        const std::string text = m_strBinPath;
        m_window->SetControlText(IDC_BIN_PATH, text);
    }
}

std::intptr_t CDownloaderDlg::SendMessage(unsigned message, std::uintptr_t wParam,
                                          std::intptr_t /*lParam*/) {
    switch (message) {
        case MSG_PAINT:
            OnPaint();
            return 0;
        case MSG_QUERYDRAGICON:
            return OnQueryDragIcon();
        case MSG_COMMAND: {
            const int id = static_cast<int>(wParam & 0xFFFF);
            const unsigned code = static_cast<unsigned>((wParam >> 16) & 0xFFFF);
            if (id == IDC_START && code == NOTIFY_CLICKED) {
                OnStart();
            } else if (id == IDC_BIN_FILE_LOAD && code == NOTIFY_CLICKED) {
                OnBinFileLoad();
            } else if (id == IDC_BIN_PATH && code == NOTIFY_CHANGE) {
                OnChangeBinPath();
            } else if (id == IDC_PRODUCT_DB_VERSION && code == NOTIFY_CLICKED) {
                OnProductDbVersion();
            } else if (id == DIALOG_OK) {
                OnOK();
            } else if (id == DIALOG_CANCEL) {
                OnCancel();
            }
            return 0;
        }
        default:
            return 0;
    }
}

bool CDownloaderDlg::OnInitDialog() {
    // The framework's part: the first exchange binds the control objects; edit and member are
    // both empty, so the edit is not touched.
    UpdateData(false);

    m_window->RaiseProcessPriority();
    m_window->SetIcon(m_hIcon, true);
    m_window->SetIcon(m_hIcon, false);
    m_btnStart.EnableWindow(false);

    // The device's stamp is asked for at every start, as if the button had been pressed.
    SendMessage(MSG_COMMAND, (std::uintptr_t{NOTIFY_CLICKED} << 16) | IDC_PRODUCT_DB_VERSION, 0);

    UpdateData(true);
    UpdateData(false);
    return true;
}

void CDownloaderDlg::OnPaint() {
    if (!m_window->IsIconic()) {
        return;  // the window paints its controls itself
    }
    m_window->EraseIconBackground();
    const WindowSize icon = m_window->GetIconSize();
    const WindowSize client = m_window->GetClientSize();
    // Signed, truncating toward zero: a client area smaller than the icon gives 0 or -1.
    const int x = (client.cx - icon.cx + 1) / 2;
    const int y = (client.cy - icon.cy + 1) / 2;
    m_window->DrawIcon(m_hIcon, x, y);
}

void CDownloaderDlg::DisableThreeButtons() {
    m_btnStart.EnableWindow(false);
    m_btnBinFileLoad.EnableWindow(false);
    m_btnProductDbVersion.EnableWindow(false);
}

// A worker that held neither the file nor the port enables its buttons before its message, so a
// click can come before it has reported its end; a second worker must not start beside it. Such
// a click is dropped and the buttons stay as that worker left them.
void CDownloaderDlg::OnStart() {
    if (m_workerRunning) {
        return;
    }
    UpdateData(true);
    DisableThreeButtons();
    BeginWorker(DownloadThreadProc);
    UpdateData(false);
}

void CDownloaderDlg::OnProductDbVersion() {
    if (m_workerRunning) {
        return;
    }
    DisableThreeButtons();
    BeginWorker(VersionQueryThreadProc);
}

void CDownloaderDlg::BeginWorker(WorkerProc proc) {
    m_workerEnables.clear();
    m_workerRunning = true;
    if (StartWorkerThread(proc)) {
        return;
    }
    // No thread could be made. Leaving the three buttons disabled for good would leave the user
    // no way on but to quit, so they come back as that worker's own ending would bring them.
    m_workerRunning = false;
    m_workerEnables = proc == DownloadThreadProc ? DownloadEndButtons()
                                                 : VersionQueryEndButtons(!m_strBinPath.empty());
    for (DlgButton button : std::exchange(m_workerEnables, {})) {
        EnableButton(button);
    }
}

bool CDownloaderDlg::StartWorkerThread(WorkerProc proc) {
    return m_worker.Start(proc, this);
}

void CDownloaderDlg::WorkerFinished(std::vector<DlgButton> enables) {
    IDialogWindow* window = m_window;
    m_workerEnables = std::move(enables);
    // The dialog may be gone as soon as the notice is out: nothing of it is touched after this.
    window->PostWorkerEnded();
}

void CDownloaderDlg::EnableButton(DlgButton button) {
    switch (button) {
        case DlgButton::ProductDbVersion:
            m_btnProductDbVersion.EnableWindow(true);
            break;
        case DlgButton::BinFileLoad:
            m_btnBinFileLoad.EnableWindow(true);
            break;
        case DlgButton::Start:
            m_btnStart.EnableWindow(true);
            break;
    }
}

void CDownloaderDlg::OnWorkerEnded() {
    // The notice was the worker's last act: the join cannot wait on anything of ours.
    m_worker.Join();
    m_workerRunning = false;
    if (m_closeRequested) {
        if (m_closeResult == DIALOG_OK) {
            UpdateData(true);
        }
        m_window->EndDialog(m_closeResult);
        return;
    }
    // The worker's ending enabled these, in this order; they come back only now that the worker
    // has closed the file and the port, so no handler can reach either while it still holds them.
    for (DlgButton button : std::exchange(m_workerEnables, {})) {
        EnableButton(button);
    }
    if (m_pathCheckDeferred) {
        m_pathCheckDeferred = false;
        CheckPathNow();
    }
}

void CDownloaderDlg::OnOK() {
    if (!m_workerRunning) {
        UpdateData(true);
    }
    EndDialog(DIALOG_OK);
}

void CDownloaderDlg::OnCancel() {
    EndDialog(DIALOG_CANCEL);
}

void CDownloaderDlg::EndDialog(int result) {
    if (!m_workerRunning) {
        m_window->EndDialog(result);
        return;
    }
    // The worker uses the serial port, the file and the window: it must end before they go.
    // Tell it to stop, close a box it has open, and end when its notice comes.
    if (!m_closeRequested) {
        m_closeRequested = true;
        m_closeResult = result;
    }
    m_stopping.store(true);
    m_window->DismissMessageBox();
}

void CDownloaderDlg::OnBinFileLoad() {
    UpdateData(true);
    m_progress.SetPos(0);

    std::string chosen;
    if (!m_window->RunFileOpenDialog(&chosen)) {
        UpdateData(false);
        return;
    }
    m_strBinPath = chosen;

    if (!m_file.Open(m_strBinPath)) {
        m_window->MessageBox(MSG_FILE_OPEN_FAILED);
        // The edit keeps its earlier text until the next exchange.
        m_strBinPath.clear();
        return;
    }

    const SelectionCheck check = CheckForSelection(m_file);
    if (check.result == CheckResult::Pass) {
        AcceptCheckedFile(check.stampText);
        return;
    }
    if (check.result == CheckResult::BadStamp) {
        m_strFileStamp.clear();
    }
    // Too short, wrong magic, a bad stamp, or the platform failing to read the open file: the
    // file is not usable, and the user is told so while it is still open.
    m_window->MessageBox(MSG_NOT_CORRECT_FILE);
    RejectCheckedFile();
}

void CDownloaderDlg::AcceptCheckedFile(const std::string& stampText) {
    m_strFileStamp = stampText;
    m_window->SetControlText(IDC_FILE_DB_VERSION, FormatStamp(m_strFileStamp));
    m_btnStart.EnableWindow(true);
    m_file.Close();
    UpdateData(false);
}

void CDownloaderDlg::RejectCheckedFile() {
    m_strBinPath.clear();
    m_window->SetControlText(IDC_FILE_DB_VERSION, STAMP_PLACEHOLDER);
    m_btnStart.EnableWindow(false);
    m_file.Close();
    UpdateData(false);
}

void CDownloaderDlg::OnChangeBinPath() {
    if (m_workerRunning) {
        // A worker owns the file, the path and the stamp until it ends, and its ending decides
        // the buttons. The check of the edited path runs once the worker has reported its end.
        m_pathCheckDeferred = true;
        return;
    }
    CheckPathNow();
}

void CDownloaderDlg::CheckPathNow() {
    UpdateData(true);

    if (!HasBinExtension(m_strBinPath) || !m_file.Open(m_strBinPath)) {
        m_window->SetControlText(IDC_FILE_DB_VERSION, STAMP_PLACEHOLDER);
        m_btnStart.EnableWindow(false);
        return;
    }

    const SelectionCheck check = CheckForSelection(m_file);
    if (check.result == CheckResult::Pass) {
        AcceptCheckedFile(check.stampText);
        return;
    }
    if (check.result == CheckResult::BadStamp) {
        m_strFileStamp.clear();
        m_window->MessageBox(MSG_NOT_CORRECT_FILE);
    }
    // A typed path that fails on the size or the magic (or cannot be read) is removed without
    // a message; the emptied edit runs this check once more, which stops at the extension.
    RejectCheckedFile();
}

void CDownloaderDlg::SetDeviceHint(const std::string& hint) {
    if (hint == m_strDeviceHint || m_window == nullptr) {
        return;
    }
    m_strDeviceHint = hint;
    m_window->SetControlToolTip(IDC_DEVICE_DB_VERSION, hint);
}
