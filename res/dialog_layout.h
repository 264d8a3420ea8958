/* The main dialog's template, written once: the resource ids, the caption, the font, the size
   and every control with its id, class, text, styles and place in dialog units. The Windows
   resource script builds its DIALOGEX from these lines, and the C++ side takes the same ids and
   the Qt window the same geometry from them. Plain C preprocessor only: the resource compiler
   reads this file too.

   The style column uses the platform's style names; the Qt window defines the few it reads. */
#ifndef DBLOADER_RES_DIALOG_LAYOUT_H
#define DBLOADER_RES_DIALOG_LAYOUT_H

#define RES_ID_MAIN_DIALOG 102
#define RES_ID_MAINFRAME 128

#define DIALOG_LAYOUT_X 0
#define DIALOG_LAYOUT_Y 0
#define DIALOG_LAYOUT_CX 251
#define DIALOG_LAYOUT_CY 153
#define DIALOG_LAYOUT_CAPTION "Orvel_BrindleV1.00"
/* Gulim, by its Korean name, in UTF-8. */
#define DIALOG_LAYOUT_FONT "\xea\xb5\xb4\xeb\xa6\xbc"
#define DIALOG_LAYOUT_FONT_POINTS 9

/* The file-open dialog of Bin File Load: its one filter (its caption names the pattern), the
   extension given to a name typed without one, and the name it starts with. */
#define FILE_DIALOG_FILTER_NAME "binary file(*.bin)"
#define FILE_DIALOG_FILTER_PATTERN "*.bin"
#define FILE_DIALOG_DEFAULT_EXT "bin"
#define FILE_DIALOG_INITIAL_NAME "*.bin"

/* The controls in template order, which is also the tab order:
   CONTROL(id, name, class, text, further styles, x, y, cx, cy). Every control is also a
   visible child window. The class is one of BUTTON, EDIT, PROGRESS, STATIC. */
#define DIALOG_LAYOUT_CONTROLS(CONTROL)                                                         \
    CONTROL(1000, IDC_BIN_FILE_LOAD, BUTTON, "Bin File Load",                                   \
            BS_PUSHBUTTON | WS_TABSTOP | BS_CENTER | BS_VCENTER, 18, 68, 54, 16)                \
    CONTROL(1001, IDC_BIN_PATH, EDIT, "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 78, 68, 157, \
            16)                                                                                 \
    CONTROL(1002, IDC_START, BUTTON, "Start", BS_PUSHBUTTON | WS_TABSTOP, 78, 100, 98, 16)      \
    CONTROL(1003, IDC_PROGRESS, PROGRESS, "Progress1", WS_BORDER, 18, 129, 217, 7)              \
    CONTROL(-1, IDC_STATIC, STATIC, "DB File Version",                                          \
            WS_BORDER | WS_GROUP | SS_CENTER | SS_CENTERIMAGE, 18, 41, 54, 17)                  \
    CONTROL(1004, IDC_PRODUCT_DB_VERSION, BUTTON, "Product DB Version",                         \
            BS_PUSHBUTTON | WS_TABSTOP | BS_MULTILINE | BS_CENTER | BS_VCENTER, 18, 12, 54, 19) \
    CONTROL(1007, IDC_FILE_DB_VERSION, STATIC, "",                                              \
            WS_BORDER | WS_GROUP | SS_CENTER | SS_CENTERIMAGE, 78, 41, 157, 17)                 \
    CONTROL(1008, IDC_DEVICE_DB_VERSION, STATIC, "",                                            \
            WS_BORDER | WS_GROUP | SS_CENTER | SS_CENTERIMAGE, 78, 12, 157, 19)

#endif
