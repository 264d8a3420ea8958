// CDownloaderApp: the program's one application object. It runs the main dialog modally and
// ends the program when the dialog ends.
#pragma once

#include <string>

#include "app/downloader_dlg.h"
#include "serial/port_list.h"

class CDownloaderApp {
  public:
    CDownloaderApp() = default;
    virtual ~CDownloaderApp() = default;
    CDownloaderApp(const CDownloaderApp&) = delete;
    CDownloaderApp& operator=(const CDownloaderApp&) = delete;

    // Runs the dialog and returns false: there is nothing more to do once it has ended.
    virtual bool InitInstance();

    // Set by the program's main before InitInstance: the toolkit that shows the dialog, and a
    // port list replacing the system's (--port).
    void SetDialogHost(IDialogHost* host) { m_host = host; }
    void SetPortLister(PortLister lister) { m_portLister = std::move(lister); }

    CDownloaderDlg* m_pMainWnd = nullptr;

  private:
    IDialogHost* m_host = nullptr;
    PortLister m_portLister;
};

// The application's name, which titles every message box: the executable's file name without
// its folder and its extension ("/usr/bin/dbloader" and "C:\tools\dbloader.exe" give
// "dbloader").
std::string AppNameFromPath(const std::string& executablePath);
