// Identifiers of the dialog template, its controls and the icon (their numbers are those of the
// template in res/dialog_layout.h), and the window messages and results that the dialog's
// message map knows. The numbers are the platform's, so a window layer on either system can
// pass them through unchanged.
#pragma once

#include "res/dialog_layout.h"

inline constexpr int IDD_MAIN_DIALOG = RES_ID_MAIN_DIALOG;
inline constexpr int IDR_MAINFRAME = RES_ID_MAINFRAME;

// IDC_BIN_FILE_LOAD (1000) ... IDC_DEVICE_DB_VERSION (1008), and IDC_STATIC (-1) for the label.
#define DBLOADER_CONTROL_ID(id, name, ...) inline constexpr int name = id;
DIALOG_LAYOUT_CONTROLS(DBLOADER_CONTROL_ID)
#undef DBLOADER_CONTROL_ID

// Window messages. Named with a prefix of our own so that no platform header's macros collide.
inline constexpr unsigned MSG_PAINT = 0x000F;
inline constexpr unsigned MSG_QUERYDRAGICON = 0x0037;
inline constexpr unsigned MSG_COMMAND = 0x0111;

// Notification codes in the high word of a command's wParam.
inline constexpr unsigned NOTIFY_CLICKED = 0;
inline constexpr unsigned NOTIFY_CHANGE = 0x0300;

// How a dialog ends.
inline constexpr int DIALOG_OK = 1;
inline constexpr int DIALOG_CANCEL = 2;
