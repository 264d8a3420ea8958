// CDownloaderDlg: the main dialog's logic. It owns the serial port, the DB file, the selected
// path and stamp, and runs every handler; it reaches its window only through IDialogWindow.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/controls.h"
#include "app/dialog_window.h"
#include "app/resource.h"
#include "app/worker_thread.h"
#include "image/db_file.h"
#include "protocol/conversation.h"
#include "serial/serial_port.h"

// <windows.h> maps SendMessage to SendMessageA/W with a macro; as with MessageBox in
// dialog_window.h, a Windows file that includes it first sees the member under its own name.
#ifdef SendMessage
#undef SendMessage
#endif

// The three buttons that a worker's ending brings back.
enum class DlgButton { ProductDbVersion, BinFileLoad, Start };

class CDownloaderDlg {
  public:
    CDownloaderDlg();
    virtual ~CDownloaderDlg();
    CDownloaderDlg(const CDownloaderDlg&) = delete;
    CDownloaderDlg& operator=(const CDownloaderDlg&) = delete;

    int DoModal(IDialogHost& host);
    // The window layer binds the dialog to its window before OnInitDialog, and releases it when
    // the modal loop has ended or the window goes: a worker still running is then told to stop,
    // and its calls are served until it has ended, before anything it uses goes.
    void Attach(IDialogWindow* window) { m_window = window; }
    void ReleaseWindow();
    IDialogWindow* Window() const { return m_window; }

    bool UpdateData(bool saveAndValidate = true);

    // The message map: MSG_PAINT, MSG_QUERYDRAGICON, MSG_COMMAND (Start, Bin File Load, the path
    // edit's change, Product DB Version, OK and Cancel); the result as the handler gives.
    std::intptr_t SendMessage(unsigned message, std::uintptr_t wParam = 0,
                              std::intptr_t lParam = 0);

    virtual bool OnInitDialog();
    void OnPaint();
    IconHandle OnQueryDragIcon() { return m_hIcon; }
    void OnStart();
    void OnBinFileLoad();
    void OnChangeBinPath();
    void OnProductDbVersion();

    // The ways the dialog ends: Enter with no button focused (OnOK), Escape and the close box
    // (OnCancel). While a worker runs the dialog does not end at once: the worker is told to
    // stop, and the dialog ends when the worker has reported its end.
    void OnOK();
    void OnCancel();
    void EndDialog(int result);

    // The worker's end notice, on the UI thread.
    void OnWorkerEnded();
    bool WorkerRunning() const { return m_workerRunning; }
    bool CloseRequested() const { return m_closeRequested; }

    // Members, in this order.
    std::string m_strFileStamp;
    CSerialPort m_serial;
    DbFile m_file;
    CButton m_btnProductDbVersion;
    CButton m_btnBinFileLoad;
    CButton m_btnStart;
    CProgressCtrl m_progress;
    std::string m_strBinPath;
    IconHandle m_hIcon;

  protected:
    virtual void DoDataExchange(bool saveAndValidate);
    // Starts proc(this) on the worker thread at normal priority; false when the system could
    // not make a thread.
    virtual bool StartWorkerThread(WorkerProc proc);

  private:
    friend class DialogSink;
    friend unsigned DownloadThreadProc(void* param);
    friend unsigned VersionQueryThreadProc(void* param);

    void Detach();
    void DisableThreeButtons();
    void BeginWorker(WorkerProc proc);
    // The worker's last step: hands over the buttons it enables and posts the end notice.
    void WorkerFinished(std::vector<DlgButton> enables);
    void EnableButton(DlgButton button);
    // The tooltip of field 1008: why the last search found no device, where the user can act
    // on it; empty otherwise. The window is told only when it changes.
    void SetDeviceHint(const std::string& hint);
    void CheckPathNow();
    // The two ends of a file check, shared by both handlers; each closes the file before the
    // controls are written back, so a nested path check finds it closed.
    void AcceptCheckedFile(const std::string& stampText);
    void RejectCheckedFile();

    IDialogWindow* m_window = nullptr;
    bool m_controlsBound = false;
    std::string m_strDeviceHint;  // UI thread only

    // UI thread only: a worker has been started and has not yet reported its end.
    bool m_workerRunning = false;
    // UI thread only: the path edit changed while a worker ran; its check runs at the end.
    bool m_pathCheckDeferred = false;
    bool m_closeRequested = false;
    int m_closeResult = DIALOG_CANCEL;
    // Set by the UI thread when the dialog closes during a worker; the worker's waits give up at
    // once and its calls into the window are dropped.
    std::atomic<bool> m_stopping{false};
    // Written by the worker before its end notice, read by the UI thread after it.
    std::vector<DlgButton> m_workerEnables;
    // Last, so that it is joined before the members a worker uses are destroyed.
    WorkerThread m_worker;
};

// The two worker entry points: the dialog is their one argument; they return 0.
unsigned DownloadThreadProc(void* param);
unsigned VersionQueryThreadProc(void* param);

// The buttons a worker's ending brings back, in its order: after a download all three; after a
// version query Product DB Version and Bin File Load, and Start only while a path is held.
std::vector<DlgButton> DownloadEndButtons();
std::vector<DlgButton> VersionQueryEndButtons(bool hasPath);
