/*
 * Runs the main dialog once through the host and gives the application name from an executable
 * path. Without a host, nothing is shown.
 */
#include "app/downloader_app.h"

bool CDownloaderApp::InitInstance() {
    if (m_host == nullptr) {
        return false;
    }
    {
        // The dialog lives only inside this block, so m_pMainWnd is cleared before the dialog is
        // destroyed.
        CDownloaderDlg dlg;
        if (m_portLister) {
            dlg.m_serial.SetPortLister(m_portLister);
        }
        m_pMainWnd = &dlg;
        dlg.DoModal(*m_host);
        m_pMainWnd = nullptr;
    }
    return false;
}

std::string AppNameFromPath(const std::string& executablePath) {
    const std::size_t slash = executablePath.find_last_of("/\\");
    std::string name =
        slash == std::string::npos ? executablePath : executablePath.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // The dot > 0 test keeps a name that starts with its only dot, such as ".profile", whole.
    if (dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return name;
}
