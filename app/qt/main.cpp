// dbloader: the dialog program.
#include <QApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "app/downloader_app.h"
#include "app/program_options.h"
#include "app/qt/dialog_window_qt.h"
#include "dbloader_version.h"

namespace {

// The application object outlives main's locals; the dialog host is attached to it below.
CDownloaderApp theApp;

}  // namespace

int main(int argc, char** argv) {
    // The options first: --help and --version work without a display.
    const ProgramOptions options = ParseProgramOptions(std::vector<std::string>(argv, argv + argc));
    if (options.exitNow) {
        // Text for an exit with code zero goes to stdout, and text for any other code goes to
        // stderr.
        std::fputs(options.output.c_str(), options.exitCode == 0 ? stdout : stderr);
        return options.exitCode;
    }
    // When argv is empty, the name falls back to "dbloader".
    const QString name = QString::fromStdString(AppNameFromPath(argc > 0 ? argv[0] : "dbloader"));
    QCoreApplication::setApplicationName(name);

    QApplication application(argc, argv);
    QApplication::setApplicationVersion(QString::fromUtf8(DBLOADER_VERSION_TEXT));
    QApplication::setWindowIcon(DialogWindowQt::ProgramIcon());
    if (!options.ports.empty()) {
        // Only when --port was given does the fixed list replace the system's port lister.
        theApp.SetPortLister(FixedPortLister(options.ports));
    }
    DialogHostQt host(name);
    theApp.SetDialogHost(&host);
    // InitInstance runs the dialog through the host; main returns 0 whatever it does.
    theApp.InitInstance();
    return 0;
}
