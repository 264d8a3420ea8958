// The Win32 window of the main dialog: a modal dialog from the resource template
// IDD_MAIN_DIALOG, serving the calls that the dialog's logic makes of its window. A worker's
// calls are sent to the dialog as a message of its own and wait until the UI thread has served
// them, which it does from any message loop, a message box's included.
#pragma once

#include <string>
#include <vector>

#include "app/dialog_window.h"
#include "app/downloader_dlg.h"
#include "app/win32/win_api.h"

class DialogWindowWin32 final : public IDialogWindow {
  public:
    // The dialog's private messages: a worker's call to serve (lParam: the call), and the
    // worker's end notice.
    static constexpr UINT WM_APP_CALL = WM_APP + 1;
    static constexpr UINT WM_APP_WORKER_ENDED = WM_APP + 2;

    // appName titles the message boxes.
    DialogWindowWin32(CDownloaderDlg& dlg, HINSTANCE instance, std::wstring appName);
    ~DialogWindowWin32() override;
    DialogWindowWin32(const DialogWindowWin32&) = delete;
    DialogWindowWin32& operator=(const DialogWindowWin32&) = delete;

    // Makes the dialog from its template, binds the logic to it, runs it modally and returns
    // its result; -1 when the dialog could not be made.
    INT_PTR Run();

    // IDialogWindow
    void EnableControl(int id, bool enable) override;
    void SetControlText(int id, const std::string& text) override;
    std::string GetControlText(int id) override;
    void SetProgressRange(int maximum) override;
    void SetProgressPos(int pos) override;
    void MessageBox(const std::string& text) override;
    void DismissMessageBox() override;
    bool RunFileOpenDialog(std::string* path) override;
    bool IsIconic() override;
    WindowSize GetClientSize() override;
    WindowSize GetIconSize() override;
    void EraseIconBackground() override;
    void DrawIcon(IconHandle icon, int x, int y) override;
    void SetIcon(IconHandle icon, bool big) override;
    void RaiseProcessPriority() override;
    void EndDialog(int result) override;
    void CallOnUiThread(const std::function<void()>& fn) override;
    void PostWorkerEnded() override;
    void ServeWorkerCalls() override;

  private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK MessageBoxHook(int code, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    bool OnPaint();
    HICON LoadProgramIcon(IconHandle icon, bool big) const;

    CDownloaderDlg& m_dlg;
    HINSTANCE m_instance;
    std::wstring m_appName;
    HWND m_hwnd = nullptr;
    DWORD m_uiThread = 0;
    HDC m_paintDc = nullptr;     // while the minimised window paints
    HWND m_activeBox = nullptr;  // the message box open now, once it has shown
};

// Runs the dialog in a DialogWindowWin32: the window layer that CDownloaderApp uses.
class DialogHostWin32 : public IDialogHost {
  public:
    DialogHostWin32(HINSTANCE instance, std::wstring appName)
        : m_instance(instance), m_appName(std::move(appName)) {}
    int RunModal(CDownloaderDlg& dialog) override;

  private:
    HINSTANCE m_instance;
    std::wstring m_appName;
};

// A copy of a DIALOGEX template in which the font's face is replaced; empty when the template
// is not an extended one with a font.
std::vector<BYTE> TemplateWithFontFace(const BYTE* dialogTemplate, std::size_t size,
                                       const std::wstring& face);
// Whether the system has a font family of this name.
bool FontFaceInstalled(const std::wstring& face);
