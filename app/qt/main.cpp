// dbloader: the dialog program.
#include <QApplication>
#include <QStringList>

#include "app/downloader_app.h"
#include "app/qt/dialog_window_qt.h"
#include "app/qt/options.h"
#include "app/resource.h"

namespace {

CDownloaderApp theApp;

}  // namespace

int main(int argc, char** argv) {
    // The options first: --help and --version work without a display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    const QString name = QString::fromStdString(AppNameFromPath(argc > 0 ? argv[0] : "dbloader"));
    QCoreApplication::setApplicationName(name);
    const ProgramOptions options = ParseProgramOptions(arguments);
    if (options.exitNow) {
        return options.exitCode;
    }

    QApplication application(argc, argv);
    QApplication::setApplicationVersion(QString::fromUtf8(DBLOADER_VERSION));
    QApplication::setWindowIcon(DialogWindowQt::ProgramIcon());
    if (!options.ports.empty()) {
        theApp.SetPortLister(FixedPortLister(options.ports));
    }
    DialogHostQt host(name);
    theApp.SetDialogHost(&host);
    theApp.InitInstance();
    return 0;
}
