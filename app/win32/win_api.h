// The Win32 headers as the window layer uses them. <windows.h> defines some names as macros
// (MessageBox, SendMessage, GetMessage) that are also member names of the dialog's logic and its
// window interface: they are removed here, and this layer calls the wide functions
// (MessageBoxW, SendMessageW) by their own names.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After <windows.h>, which these need.
#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#undef MessageBox
#undef SendMessage
#undef GetMessage
#undef PostMessage
#undef DrawText
