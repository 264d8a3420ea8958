#include "app/win32/dialog_window_win32.h"

#include <algorithm>
#include <cstring>

#include "app/resource.h"
#include "image/win32/utf16.h"

namespace {

// The file-open dialog's buffer: room for a long path, beyond MAX_PATH.
constexpr DWORD FILE_NAME_CHARS = 32768;

// The window whose message box is being opened on this thread, for the hook that catches it.
thread_local DialogWindowWin32* t_boxOwner = nullptr;

// The program's own texts and the paths it was given are valid UTF-8.
std::wstring Wide(const std::string& text) {
    std::wstring wide;
    Utf8ToWide(text, &wide);
    return wide;
}

std::uintptr_t Command(WPARAM wParam) {
    return static_cast<std::uintptr_t>(wParam);
}

int CALLBACK OnFontFamily(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return 0;  // one is enough
}

// The face a dialog takes when the template's is missing: the system's message font.
std::wstring FallbackFace() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0) &&
        metrics.lfMessageFont.lfFaceName[0] != L'\0') {
        return metrics.lfMessageFont.lfFaceName;
    }
    return L"MS Shell Dlg";
}

// Reads the string or ordinal at data[offset] (in WORDs) and returns the offset after it.
std::size_t SkipSzOrOrd(const WORD* data, std::size_t count, std::size_t offset) {
    if (offset >= count) {
        return count;
    }
    if (data[offset] == 0xFFFF) {
        return offset + 2;
    }
    while (offset < count && data[offset] != 0) {
        ++offset;
    }
    return offset + 1;
}

}  // namespace

bool FontFaceInstalled(const std::wstring& face) {
    LOGFONTW font{};
    font.lfCharSet = DEFAULT_CHARSET;
    const std::size_t length = std::min<std::size_t>(face.size(), LF_FACESIZE - 1);
    std::copy_n(face.c_str(), length, font.lfFaceName);
    bool found = false;
    HDC screen = GetDC(nullptr);
    EnumFontFamiliesExW(screen, &font, OnFontFamily, reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, screen);
    return found;
}

std::vector<BYTE> TemplateWithFontFace(const BYTE* dialogTemplate, std::size_t size,
                                       const std::wstring& face) {
    // DLGTEMPLATEEX: dlgVer 1, signature 0xFFFF, helpID, exStyle, style, cDlgItems, x, y, cx,
    // cy (26 bytes); then menu, class and title; with DS_SETFONT or DS_SHELLFONT the point
    // size, weight, italic and charset (6 bytes) and the face; the items follow on a DWORD
    // boundary, each aligned from the template's start.
    constexpr std::size_t HEADER_BYTES = 26;
    if (size < HEADER_BYTES || size % 2 != 0) {
        return {};
    }
    const auto* words = reinterpret_cast<const WORD*>(dialogTemplate);
    const std::size_t count = size / 2;
    DWORD style = 0;
    std::memcpy(&style, dialogTemplate + 12, sizeof(style));
    if (words[0] != 1 || words[1] != 0xFFFF || (style & DS_SETFONT) == 0) {
        return {};
    }
    std::size_t offset = HEADER_BYTES / 2;
    offset = SkipSzOrOrd(words, count, offset);  // menu
    offset = SkipSzOrOrd(words, count, offset);  // window class
    offset = SkipSzOrOrd(words, count, offset);  // title
    const std::size_t faceStart = offset + 3;    // after point size, weight, italic + charset
    std::size_t faceEnd = faceStart;
    while (faceEnd < count && words[faceEnd] != 0) {
        ++faceEnd;
    }
    if (faceEnd >= count) {
        return {};
    }
    const std::size_t itemsStart = std::min(size, ((faceEnd + 1) * 2 + 3) & ~std::size_t{3});

    std::vector<BYTE> copy(dialogTemplate, dialogTemplate + faceStart * 2);
    const auto* faceBytes = reinterpret_cast<const BYTE*>(face.c_str());
    copy.insert(copy.end(), faceBytes, faceBytes + (face.size() + 1) * sizeof(wchar_t));
    copy.resize((copy.size() + 3) & ~std::size_t{3}, 0);
    copy.insert(copy.end(), dialogTemplate + itemsStart, dialogTemplate + size);
    return copy;
}

DialogWindowWin32::DialogWindowWin32(CDownloaderDlg& dlg, HINSTANCE instance, std::wstring appName)
    : m_dlg(dlg), m_instance(instance), m_appName(std::move(appName)) {}

DialogWindowWin32::~DialogWindowWin32() {
    // The dialog's window is gone by now (the modal loop has ended): a worker's calls fail at
    // once, and the dialog stops a worker that still runs before anything it uses goes.
    if (m_dlg.Window() == this) {
        m_dlg.ReleaseWindow();
    }
}

INT_PTR DialogWindowWin32::Run() {
    m_uiThread = GetCurrentThreadId();
    const LPARAM self = reinterpret_cast<LPARAM>(this);
    const LPCWSTR name = MAKEINTRESOURCEW(IDD_MAIN_DIALOG);

    // The template's own font when the system has it. Otherwise the dialog manager would let
    // the font mapper pick any face, and the dialog units with it; the system's message font
    // is taken instead, at the template's size, so the layout keeps its proportions.
    if (!FontFaceInstalled(Wide(DIALOG_LAYOUT_FONT))) {
        HRSRC resource = FindResourceW(m_instance, name, MAKEINTRESOURCEW(5));  // RT_DIALOG
        HGLOBAL loaded = resource != nullptr ? LoadResource(m_instance, resource) : nullptr;
        const auto* bytes = static_cast<const BYTE*>(loaded ? LockResource(loaded) : nullptr);
        const std::vector<BYTE> patched =
            bytes == nullptr
                ? std::vector<BYTE>{}
                : TemplateWithFontFace(bytes, SizeofResource(m_instance, resource), FallbackFace());
        if (!patched.empty()) {
            return DialogBoxIndirectParamW(m_instance,
                                           reinterpret_cast<LPCDLGTEMPLATEW>(patched.data()),
                                           nullptr, DialogProc, self);
        }
    }
    return DialogBoxParamW(m_instance, name, nullptr, DialogProc, self);
}

INT_PTR CALLBACK DialogWindowWin32::DialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                               LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* window = reinterpret_cast<DialogWindowWin32*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, lParam);
        window->m_hwnd = hwnd;
    }
    auto* window = reinterpret_cast<DialogWindowWin32*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (window == nullptr) {
        return FALSE;
    }
    return window->OnMessage(message, wParam, lParam);
}

INT_PTR DialogWindowWin32::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            m_dlg.Attach(this);
            m_dlg.OnInitDialog();
            // The three buttons are disabled while the start-up query runs: the path edit,
            // never disabled, takes the focus.
            SendMessageW(m_hwnd, WM_NEXTDLGCTL,
                         reinterpret_cast<WPARAM>(GetDlgItem(m_hwnd, IDC_BIN_PATH)), TRUE);
            return FALSE;
        case WM_COMMAND:
            // Buttons, the edit's change, and IDOK / IDCANCEL (Enter with no button focused,
            // Escape, the close box): the dialog's message map decides.
            m_dlg.SendMessage(MSG_COMMAND, Command(wParam), lParam);
            return TRUE;
        case WM_PAINT:
            return OnPaint() ? TRUE : FALSE;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(LoadProgramIcon(
                static_cast<IconHandle>(m_dlg.SendMessage(MSG_QUERYDRAGICON)), true));
        case WM_APP_CALL:
            (*reinterpret_cast<const std::function<void()>*>(lParam))();
            return TRUE;
        case WM_APP_WORKER_ENDED:
            m_dlg.OnWorkerEnded();
            return TRUE;
        default:
            return FALSE;
    }
}

bool DialogWindowWin32::OnPaint() {
    if (!::IsIconic(m_hwnd)) {
        return false;  // the dialog manager paints the controls
    }
    PAINTSTRUCT paint;
    m_paintDc = BeginPaint(m_hwnd, &paint);
    m_dlg.SendMessage(MSG_PAINT);
    EndPaint(m_hwnd, &paint);
    m_paintDc = nullptr;
    return true;
}

HICON DialogWindowWin32::LoadProgramIcon(IconHandle icon, bool big) const {
    // Shared icons: the system keeps them for the process's life, nothing to destroy.
    const int cx = GetSystemMetrics(big ? SM_CXICON : SM_CXSMICON);
    const int cy = GetSystemMetrics(big ? SM_CYICON : SM_CYSMICON);
    return static_cast<HICON>(LoadImageW(m_instance, MAKEINTRESOURCEW(icon), IMAGE_ICON, cx, cy,
                                         LR_DEFAULTCOLOR | LR_SHARED));
}

void DialogWindowWin32::EnableControl(int id, bool enable) {
    HWND control = GetDlgItem(m_hwnd, id);
    if (control == nullptr) {
        return;
    }
    if (!enable && GetFocus() == control) {
        // A disabled control cannot keep the focus: hand it on to the next tab stop, so the
        // keyboard (Escape, Tab) keeps working.
        SendMessageW(m_hwnd, WM_NEXTDLGCTL, 0, FALSE);
    }
    EnableWindow(control, enable ? TRUE : FALSE);
}

void DialogWindowWin32::SetControlText(int id, const std::string& text) {
    // The edit reports every setting of its text as a change, an equal one too: only a
    // different text is set, and its change notice runs the path check nested in this call.
    if (GetControlText(id) == text) {
        return;
    }
    SetDlgItemTextW(m_hwnd, id, Wide(text).c_str());
}

std::string DialogWindowWin32::GetControlText(int id) {
    HWND control = GetDlgItem(m_hwnd, id);
    if (control == nullptr) {
        return {};
    }
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return WideToUtf8(text);
}

void DialogWindowWin32::SetProgressRange(int maximum) {
    // The 32-bit form of the range: the full block count of the largest image fits.
    SendDlgItemMessageW(m_hwnd, IDC_PROGRESS, PBM_SETRANGE32, 0, static_cast<LPARAM>(maximum));
}

void DialogWindowWin32::SetProgressPos(int pos) {
    SendDlgItemMessageW(m_hwnd, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

LRESULT CALLBACK DialogWindowWin32::MessageBoxHook(int code, WPARAM wParam, LPARAM lParam) {
    DialogWindowWin32* owner = t_boxOwner;
    if (code == HCBT_ACTIVATE && owner != nullptr && owner->m_activeBox == nullptr) {
        owner->m_activeBox = reinterpret_cast<HWND>(wParam);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void DialogWindowWin32::MessageBox(const std::string& text) {
    // A box inside a box (a worker's, while the UI thread's own is open) restores the outer
    // one as the box to dismiss when it closes.
    const HWND outer = m_activeBox;
    DialogWindowWin32* const outerOwner = t_boxOwner;
    m_activeBox = nullptr;
    t_boxOwner = this;
    HHOOK hook = SetWindowsHookExW(WH_CBT, MessageBoxHook, nullptr, GetCurrentThreadId());
    MessageBoxW(m_hwnd, Wide(text).c_str(), m_appName.c_str(), MB_OK | MB_ICONEXCLAMATION);
    if (hook != nullptr) {
        UnhookWindowsHookEx(hook);
    }
    t_boxOwner = outerOwner;
    m_activeBox = outer;
}

void DialogWindowWin32::DismissMessageBox() {
    if (m_activeBox != nullptr && IsWindow(m_activeBox)) {
        ::EndDialog(m_activeBox, IDOK);
    }
}

bool DialogWindowWin32::RunFileOpenDialog(std::string* path) {
    std::vector<wchar_t> file(FILE_NAME_CHARS, L'\0');
    const wchar_t initial[] = L"" FILE_DIALOG_INITIAL_NAME;
    std::copy(std::begin(initial), std::end(initial), file.begin());

    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = m_hwnd;
    // Caption and pattern, each ended by a NUL, and a NUL after the last pair.
    dialog.lpstrFilter = L"" FILE_DIALOG_FILTER_NAME L"\0" FILE_DIALOG_FILTER_PATTERN L"\0";
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = FILE_NAME_CHARS;
    dialog.lpstrDefExt = L"" FILE_DIALOG_DEFAULT_EXT;
    // Neither the file nor its folder must exist: the open that follows reports a bad name.
    dialog.Flags = OFN_HIDEREADONLY | OFN_EXPLORER | OFN_ENABLESIZING;
    if (!GetOpenFileNameW(&dialog)) {
        return false;
    }
    *path = WideToUtf8(file.data());
    return true;
}

bool DialogWindowWin32::IsIconic() {
    return ::IsIconic(m_hwnd) != FALSE;
}

WindowSize DialogWindowWin32::GetClientSize() {
    RECT client{};
    GetClientRect(m_hwnd, &client);
    return {client.right - client.left, client.bottom - client.top};
}

WindowSize DialogWindowWin32::GetIconSize() {
    return {GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)};
}

void DialogWindowWin32::EraseIconBackground() {
    SendMessageW(m_hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(m_paintDc), 0);
}

void DialogWindowWin32::DrawIcon(IconHandle icon, int x, int y) {
    if (m_paintDc != nullptr) {
        ::DrawIcon(m_paintDc, x, y, LoadProgramIcon(icon, true));
    }
}

void DialogWindowWin32::SetIcon(IconHandle icon, bool big) {
    // Each at its own size: the small one is not the big one shrunk.
    SendMessageW(m_hwnd, WM_SETICON, big ? ICON_BIG : ICON_SMALL,
                 reinterpret_cast<LPARAM>(LoadProgramIcon(icon, big)));
}

void DialogWindowWin32::RaiseProcessPriority() {
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
}

void DialogWindowWin32::EndDialog(int result) {
    ::EndDialog(m_hwnd, result);
}

void DialogWindowWin32::CallOnUiThread(const std::function<void()>& fn) {
    // A message sent from another thread is served by the UI thread in whatever message loop
    // it runs (the dialog's, a message box's, the file dialog's) and the sender waits until it
    // has been. On the UI thread itself, a direct call. Once the window is gone the send fails
    // at once and the call is dropped, as the dialog is closing anyway.
    if (GetCurrentThreadId() == m_uiThread) {
        fn();
        return;
    }
    SendMessageW(m_hwnd, WM_APP_CALL, 0, reinterpret_cast<LPARAM>(&fn));
}

void DialogWindowWin32::PostWorkerEnded() {
    PostMessageW(m_hwnd, WM_APP_WORKER_ENDED, 0, 0);
}

void DialogWindowWin32::ServeWorkerCalls() {
    // A worker's call sent to a window of this thread is served inside PeekMessage; once the
    // window is gone it fails at once in the worker. Either way this waits only a moment.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

int DialogHostWin32::RunModal(CDownloaderDlg& dialog) {
    // The progress bar's class, from version 6 of the common controls (the manifest asks for
    // it).
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    DialogWindowWin32 window(dialog, m_instance, m_appName);
    const INT_PTR result = window.Run();
    return static_cast<int>(result);
}
