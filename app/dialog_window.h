// What the dialog's logic needs of its window. The Qt window (Linux) and the Win32 dialog
// (Windows) implement it; the tests implement it with a fake that records every call. Everything
// here runs on the UI thread, except the two calls marked as callable from a worker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// <windows.h> maps MessageBox to MessageBoxA/W with a macro. A Windows file includes it before
// this header and calls MessageBoxW by its own name; the member below keeps its name there.
#ifdef MessageBox
#undef MessageBox
#endif

class CDownloaderDlg;

struct WindowSize {
    int cx = 0;
    int cy = 0;
};

using IconHandle = int;  // the icon's resource id; the window layer maps it to its pictures

class IDialogWindow {
  public:
    virtual ~IDialogWindow() = default;

    virtual void EnableControl(int id, bool enable) = 0;
    // Setting the path edit's text to a different text notifies the dialog at once, nested in
    // this call (OnChangeBinPath), exactly as a keystroke does; an equal text changes nothing.
    virtual void SetControlText(int id, const std::string& text) = 0;
    virtual std::string GetControlText(int id) = 0;
    // A control's tooltip; an empty text removes it. Optional: a window without tooltips
    // ignores it.
    virtual void SetControlToolTip(int /*id*/, const std::string& /*text*/) {}

    // The progress control's range 0..maximum and its position, as CProgressCtrl hands them
    // over: 0 <= pos <= maximum.
    virtual void SetProgressRange(int maximum) = 0;
    virtual void SetProgressPos(int pos) = 0;

    // A message box titled with the program's name, one OK button, the exclamation icon, modal
    // to the dialog. Returns when the user has dismissed it.
    virtual void MessageBox(const std::string& text) = 0;
    // Closes a message box that is open (closing during a worker); nothing if none is.
    virtual void DismissMessageBox() = 0;

    // The file-open dialog of Bin File Load. True with the chosen full path on OK.
    virtual bool RunFileOpenDialog(std::string* path) = 0;

    // Painting the minimised window.
    virtual bool IsIconic() = 0;
    virtual WindowSize GetClientSize() = 0;
    virtual WindowSize GetIconSize() = 0;  // the system's standard icon size
    virtual void EraseIconBackground() = 0;
    virtual void DrawIcon(IconHandle icon, int x, int y) = 0;

    virtual void SetIcon(IconHandle icon, bool big) = 0;
    // The whole process to a high priority; failure is ignored.
    virtual void RaiseProcessPriority() = 0;
    // Ends the modal loop with the given result. The dialog has already agreed to close.
    virtual void EndDialog(int result) = 0;
    // Serves the calls a worker is waiting on, waiting a moment for the next one; for the
    // dialog's release of a window that goes while its worker still runs.
    virtual void ServeWorkerCalls() = 0;

    // --- callable from a worker thread ---
    // Runs fn on the UI thread and returns when it has run (directly when already on it). The
    // UI thread serves these from its event loop, also while a modal box is open.
    virtual void CallOnUiThread(const std::function<void()>& fn) = 0;
    // The worker's last act: a notice, without waiting, that makes the UI thread call
    // CDownloaderDlg::OnWorkerEnded. The worker touches nothing of the dialog afterwards.
    virtual void PostWorkerEnded() = 0;
};

// Creates the dialog's window and runs it modally: calls CDownloaderDlg::Attach, then
// OnInitDialog, then serves the window until it ends; returns the result.
class IDialogHost {
  public:
    virtual ~IDialogHost() = default;
    virtual int RunModal(CDownloaderDlg& dialog) = 0;
};
