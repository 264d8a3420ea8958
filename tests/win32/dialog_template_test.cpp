// The dialog's resource template as the dialog manager builds it: caption, styles, and every
// control of the layout with its id, class, text, place in dialog units and tab order; and the
// copy with a fallback font, which must keep all of that and change only the face.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/resource.h"
#include "app/win32/dialog_window_win32.h"

namespace {

INT_PTR CALLBACK IgnoreAll(HWND, UINT, WPARAM, LPARAM) {
    return FALSE;
}

std::wstring Text(HWND hwnd) {
    wchar_t buffer[256] = {};
    GetWindowTextW(hwnd, buffer, 256);
    return buffer;
}

std::wstring ClassOf(HWND hwnd) {
    wchar_t buffer[256] = {};
    GetClassNameW(hwnd, buffer, 256);
    return buffer;
}

std::wstring Wide(const char* text) {
    return std::wstring(text, text + std::char_traits<char>::length(text));
}

struct ExpectedControl {
    int id;
    const char* name;
    const wchar_t* className;
    const char* text;
    LONG style;
    RECT units;  // x, y, cx, cy
};

const wchar_t* const CLASS_BUTTON = L"Button";
const wchar_t* const CLASS_EDIT = L"Edit";
const wchar_t* const CLASS_PROGRESS = L"msctls_progress32";
const wchar_t* const CLASS_STATIC = L"Static";

std::vector<ExpectedControl> LayoutControls() {
#define EXPECTED_CONTROL(id, name, cls, text, style, x, y, cx, cy) \
    {id, #name, CLASS_##cls, text, static_cast<LONG>(style), {x, y, cx, cy}},
    return {DIALOG_LAYOUT_CONTROLS(EXPECTED_CONTROL)};
#undef EXPECTED_CONTROL
}

const std::vector<BYTE>& TemplateBytes() {
    static const std::vector<BYTE> bytes = [] {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        HRSRC resource = FindResourceW(instance, MAKEINTRESOURCEW(IDD_MAIN_DIALOG),
                                       MAKEINTRESOURCEW(5));  // RT_DIALOG
        const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(instance, resource)));
        return std::vector<BYTE>(data, data + SizeofResource(instance, resource));
    }();
    return bytes;
}

std::wstring FontFace(HWND dialog) {
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0)), sizeof(font),
               &font);
    return font.lfFaceName;
}

// The dialog made from a template shows the layout's caption, styles and controls.
void ExpectLayout(HWND dialog) {
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(Text(dialog), Wide(DIALOG_LAYOUT_CAPTION));
    const LONG style = GetWindowLongW(dialog, GWL_STYLE);
    const LONG wanted = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
    EXPECT_EQ(style & wanted, wanted);
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0) << "no minimise or maximise box";
    EXPECT_TRUE(GetWindowLongW(dialog, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    RECT size{0, 0, DIALOG_LAYOUT_CX, DIALOG_LAYOUT_CY};
    MapDialogRect(dialog, &size);
    RECT client{};
    GetClientRect(dialog, &client);
    EXPECT_EQ(client.right, size.right);
    EXPECT_EQ(client.bottom, size.bottom);

    // The children in template order, which is also the tab order.
    HWND child = GetWindow(dialog, GW_CHILD);
    std::vector<int> tabStops;
    for (const ExpectedControl& control : LayoutControls()) {
        SCOPED_TRACE(control.name);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(GetDlgCtrlID(child) & 0xFFFF, control.id & 0xFFFF);
        EXPECT_EQ(_wcsicmp(ClassOf(child).c_str(), control.className), 0) << ClassOf(child);
        if (control.id != IDC_PROGRESS) {
            EXPECT_EQ(Text(child), Wide(control.text));
        }
        // The dialog manager draws a child's WS_BORDER as a sunken client edge; the progress
        // bar draws its own frame.
        const LONG childStyle = GetWindowLongW(child, GWL_STYLE);
        const LONG edges = WS_EX_CLIENTEDGE | WS_EX_STATICEDGE;
        const bool border =
            (childStyle & WS_BORDER) || (GetWindowLongW(child, GWL_EXSTYLE) & edges);
        if (control.className != CLASS_PROGRESS) {
            EXPECT_EQ(border, (control.style & WS_BORDER) != 0);
        }
        EXPECT_EQ(childStyle & control.style & ~WS_BORDER, control.style & ~WS_BORDER);
        EXPECT_EQ(childStyle & (WS_CHILD | WS_VISIBLE), WS_CHILD | WS_VISIBLE);
        if (control.className == CLASS_BUTTON) {
            EXPECT_EQ(childStyle & BS_TYPEMASK, BS_PUSHBUTTON) << "no default push button";
        }
        // Place and size converted each on its own, as the dialog manager does.
        RECT wanted = control.units;
        MapDialogRect(dialog, &wanted);
        RECT actual{};
        GetWindowRect(child, &actual);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&actual), 2);
        EXPECT_EQ(actual.left, wanted.left);
        EXPECT_EQ(actual.top, wanted.top);
        EXPECT_EQ(actual.right - actual.left, wanted.right);
        EXPECT_EQ(actual.bottom - actual.top, wanted.bottom);
        if (control.style & WS_TABSTOP) {
            tabStops.push_back(control.id);
        }
        child = GetWindow(child, GW_HWNDNEXT);
    }
    EXPECT_EQ(child, nullptr) << "no control beyond the layout's";
    EXPECT_EQ(tabStops, (std::vector<int>{IDC_BIN_FILE_LOAD, IDC_BIN_PATH, IDC_START,
                                          IDC_PRODUCT_DB_VERSION}));
}

TEST(DialogTemplateTest, TheResourceTemplateIsTheLayout) {
    HWND dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN_DIALOG),
                                     nullptr, IgnoreAll, 0);
    ExpectLayout(dialog);
    EXPECT_EQ(TemplateBytes().size() % 2, 0u);
    DestroyWindow(dialog);
}

TEST(DialogTemplateTest, AFallbackFaceChangesOnlyTheFont) {
    // Longer than the template's face, one with padding before the items and one without, so
    // the items must land on their DWORD boundary again (DejaVu is there under Wine here).
    for (const wchar_t* face : {L"Tahoma", L"DejaVu Sans Condensed"}) {
        SCOPED_TRACE(std::string(face, face + wcslen(face)).c_str());
        const std::vector<BYTE> copy =
            TemplateWithFontFace(TemplateBytes().data(), TemplateBytes().size(), face);
        ASSERT_FALSE(copy.empty());
        HWND dialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr),
                                                 reinterpret_cast<LPCDLGTEMPLATEW>(copy.data()),
                                                 nullptr, IgnoreAll, 0);
        ExpectLayout(dialog);
        if (FontFaceInstalled(face)) {
            EXPECT_EQ(FontFace(dialog), face);
        }
        DestroyWindow(dialog);
    }
}

TEST(DialogTemplateTest, NotAnExtendedTemplateWithAFontIsLeftAlone) {
    const std::vector<BYTE>& bytes = TemplateBytes();
    EXPECT_TRUE(TemplateWithFontFace(bytes.data(), 20, L"Tahoma").empty()) << "too short";
    std::vector<BYTE> plain = bytes;
    plain[2] = 0;  // not the 0xFFFF signature: an old-style DLGTEMPLATE
    EXPECT_TRUE(TemplateWithFontFace(plain.data(), plain.size(), L"Tahoma").empty());
    std::vector<BYTE> noFont = bytes;
    noFont[12] &= static_cast<BYTE>(~DS_SETFONT);
    EXPECT_TRUE(TemplateWithFontFace(noFont.data(), noFont.size(), L"Tahoma").empty());
    std::vector<BYTE> cut(bytes.begin(), bytes.begin() + 60);  // ends inside the title or face
    EXPECT_TRUE(TemplateWithFontFace(cut.data(), cut.size(), L"Tahoma").empty());
}

}  // namespace
