// The Qt window (offscreen): the template's controls, real input reaching the handlers, the
// worker's calls served while a box is open, the ways of ending, and a whole download driven
// through the window as a user would, on the simulated device.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <memory>
#include <string>

#include "app/downloader_app.h"
#include "app/downloader_dlg.h"
#include "app/program_options.h"
#include "app/qt/dialog_template.h"
#include "app/qt/dialog_window_qt.h"
#include "sim/device_sim.h"
#include "tests/support/image_file.h"

namespace {

constexpr int WAIT_MS = 20000;

QMessageBox* OpenMessageBox() {
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

struct Window {
    Window() {
        dlg.m_serial.SetPortLister([] { return std::vector<PortInfo>{}; });
        dlg.Attach(&window);
    }
    // Start-up as the program does it, then the window shown and the start-up query ended.
    void StartUp() {
        dlg.OnInitDialog();
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.WorkerRunning(); }, WAIT_MS));
    }
    QPushButton* Button(int id) { return qobject_cast<QPushButton*>(window.Control(id)); }
    QLineEdit* Edit() { return qobject_cast<QLineEdit*>(window.Control(IDC_BIN_PATH)); }
    QString Text(int id) { return qobject_cast<QLabel*>(window.Control(id))->text(); }

    std::string dir = MakeTempDir();
    CDownloaderDlg dlg;
    DialogWindowQt window{dlg, QStringLiteral("dbloader")};
};

TEST(QtWindowTest, TemplateControlsTextsIdsAndGeometry) {
    Window w;
    const BaseUnits units = DialogBaseUnits(w.window.font());
    EXPECT_EQ(w.window.windowTitle(), QStringLiteral("Orvel_BrindleV1.00"));
    EXPECT_EQ(w.window.size(), DialogUnitsToPixels(units, 0, 0, 251, 153).size());
    EXPECT_EQ(w.window.minimumSize(), w.window.maximumSize()) << "fixed size";
    // A 9-point sans comes out near 439 x 268 pixels.
    EXPECT_NEAR(w.window.width(), 439, 60);
    EXPECT_NEAR(w.window.height(), 268, 40);
    const Qt::WindowFlags flags = w.window.windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_EQ(w.window.windowType(), Qt::Window) << "its own task-bar entry";

    const struct {
        int id;
        const char* name;
        const char* text;
        int x, y, cx, cy;
    } controls[] = {
        {IDC_BIN_FILE_LOAD, "IDC_BIN_FILE_LOAD", "Bin File Load", 18, 68, 54, 16},
        {IDC_BIN_PATH, "IDC_BIN_PATH", "", 78, 68, 157, 16},
        {IDC_START, "IDC_START", "Start", 78, 100, 98, 16},
        {IDC_PROGRESS, "IDC_PROGRESS", nullptr, 18, 129, 217, 7},
        {IDC_PRODUCT_DB_VERSION, "IDC_PRODUCT_DB_VERSION", nullptr, 18, 12, 54, 19},
        {IDC_FILE_DB_VERSION, "IDC_FILE_DB_VERSION", "", 78, 41, 157, 17},
        {IDC_DEVICE_DB_VERSION, "IDC_DEVICE_DB_VERSION", "", 78, 12, 157, 19},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(c.name);
        QWidget* widget = w.window.Control(c.id);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->objectName(), QString::fromUtf8(c.name));
        EXPECT_EQ(widget->property("controlId").toInt(), c.id);
        EXPECT_EQ(widget->geometry(), DialogUnitsToPixels(units, c.x, c.y, c.cx, c.cy));
        if (c.text != nullptr) {
            const QString text = c.id == IDC_BIN_PATH ? w.Edit()->text()
                                 : qobject_cast<QPushButton*>(widget)
                                     ? qobject_cast<QPushButton*>(widget)->text()
                                     : w.Text(c.id);
            EXPECT_EQ(text, QString::fromUtf8(c.text));
        }
        EXPECT_TRUE(widget->isEnabled()) << "the template enables every control";
    }
    // The label beside field 1007 has no id of its own.
    auto* label = w.window.findChild<QLabel*>(QStringLiteral("IDC_STATIC"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("DB File Version"));
    EXPECT_EQ(label->geometry(), DialogUnitsToPixels(units, 18, 41, 54, 17));

    // "Product DB Version" wraps onto two lines that fit its button.
    const QString wrapped = w.Button(IDC_PRODUCT_DB_VERSION)->text();
    EXPECT_EQ(wrapped.count(QLatin1Char('\n')), 1) << wrapped.toStdString();
    EXPECT_EQ(QString(wrapped).replace(QLatin1Char('\n'), QLatin1Char(' ')),
              QStringLiteral("Product DB Version"));

    // No default button; the tab order is the template's.
    for (int id : {IDC_BIN_FILE_LOAD, IDC_START, IDC_PRODUCT_DB_VERSION}) {
        EXPECT_FALSE(w.Button(id)->autoDefault());
        EXPECT_FALSE(w.Button(id)->isDefault());
    }
    EXPECT_EQ(w.window.Control(IDC_BIN_FILE_LOAD)->nextInFocusChain(), w.Edit());
    EXPECT_EQ(w.window.Control(IDC_PROGRESS)->focusPolicy(), Qt::NoFocus);
    QWidget* afterEdit = w.Edit()->nextInFocusChain();
    while (afterEdit->focusPolicy() == Qt::NoFocus) {
        afterEdit = afterEdit->nextInFocusChain();
    }
    EXPECT_EQ(afterEdit, w.window.Control(IDC_START));
}

TEST(QtWindowTest, DialogUnitArithmetic) {
    const struct {
        int a, b, c, result;
    } cases[] = {{251, 7, 4, 439}, {153, 14, 8, 268}, {2, 7, 4, 4},
                 {6, 7, 4, 11},    {-6, 7, 4, -11},   {1, 1, 2, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.result) << c.a << "*" << c.b << "/" << c.c;
    }
}

TEST(QtWindowTest, FileDialogIsSetUpAsBinFileLoadShowsIt) {
    Window w;
    const std::unique_ptr<QFileDialog> dialog = w.window.MakeFileDialog();
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::AnyFile) << "a name that does not exist is taken";
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("binary file(*.bin)")});
    EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("bin"));
}

// The stamp field carries the hint of a search refused for permission as its tooltip.
TEST(QtWindowTest, StampFieldToolTip) {
    Window w;
    QLabel* field = qobject_cast<QLabel*>(w.window.Control(IDC_DEVICE_DB_VERSION));
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->toolTip().isEmpty());
    w.window.SetControlToolTip(IDC_DEVICE_DB_VERSION, "permission denied on /dev/ttyUSB0: ...");
    EXPECT_EQ(field->toolTip(), QStringLiteral("permission denied on /dev/ttyUSB0: ..."));
    w.window.SetControlToolTip(IDC_DEVICE_DB_VERSION, "");
    EXPECT_TRUE(field->toolTip().isEmpty());
}

// A real click on Bin File Load runs the file dialog; the name typed there is checked.
TEST(QtWindowTest, ClicksReachTheirHandlers) {
    Window w;
    w.StartUp();
    EXPECT_FALSE(w.Button(IDC_START)->isEnabled());
    ImageLayout layout;
    layout.stamp = 20160321;
    const std::string path = WriteImage(w.dir + "/picked.bin", layout);

    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(QTest::qWaitFor(
            [] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); }, WAIT_MS));
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        dialog->selectFile(QString::fromStdString(path));
        static_cast<QDialog*>(dialog)->accept();
    });
    QTest::mouseClick(w.Button(IDC_BIN_FILE_LOAD), Qt::LeftButton);
    EXPECT_EQ(w.Edit()->text().toStdString(), path);
    EXPECT_EQ(w.Text(IDC_FILE_DB_VERSION), QStringLiteral("2016/03/21"));
    EXPECT_TRUE(w.Button(IDC_START)->isEnabled());

    // Product DB Version starts the query: all three off until it ends, then back (no port).
    QTest::mouseClick(w.Button(IDC_PRODUCT_DB_VERSION), Qt::LeftButton);
    EXPECT_FALSE(w.Button(IDC_START)->isEnabled());
    EXPECT_FALSE(w.Button(IDC_BIN_FILE_LOAD)->isEnabled());
    EXPECT_FALSE(w.Button(IDC_PRODUCT_DB_VERSION)->isEnabled());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return w.Button(IDC_PRODUCT_DB_VERSION)->isEnabled(); }, WAIT_MS));
    EXPECT_TRUE(w.Button(IDC_START)->isEnabled()) << "the path is set";
    EXPECT_EQ(w.Text(IDC_DEVICE_DB_VERSION), QStringLiteral("----/--/--"));
}

// While a box is open on the UI thread, a worker's calls are still served.
TEST(QtWindowTest, WorkerCallsAreServedWhileAMessageBoxIsOpen) {
    Window w;
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    bool servedDuringBox = false;
    QTimer::singleShot(0, [&] {
        // The start-up query runs now and its calls wait for this thread, which sits in the box.
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(QTest::qWaitFor([] { return OpenMessageBox() != nullptr; }, WAIT_MS));
            servedDuringBox = QTest::qWaitFor([&] { return !w.dlg.WorkerRunning(); }, WAIT_MS) &&
                              w.Text(IDC_DEVICE_DB_VERSION) == QStringLiteral("----/--/--");
            QMessageBox* box = OpenMessageBox();
            EXPECT_EQ(box->windowTitle(), QStringLiteral("dbloader"));
            EXPECT_EQ(box->icon(), QMessageBox::Warning);
            EXPECT_EQ(box->buttons().size(), 1);
            EXPECT_EQ(box->text(), QStringLiteral("It is not correct file."));
            QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
        });
        w.dlg.OnInitDialog();
        w.window.MessageBox("It is not correct file.");
    });
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return servedDuringBox && OpenMessageBox() == nullptr; }, WAIT_MS));
    EXPECT_TRUE(w.Button(IDC_PRODUCT_DB_VERSION)->isEnabled());
}

TEST(QtWindowTest, EnterInThePathEditAndEscapeEndTheDialog) {
    for (const int key : {Qt::Key_Return, Qt::Key_Escape}) {
        SCOPED_TRACE(key);
        Window w;
        w.StartUp();
        int result = -1;
        QTimer::singleShot(0, [&] {
            w.Edit()->setFocus();
            QTest::keyClicks(w.Edit(), QStringLiteral("typed.txt"));
            QTest::keyClick(w.Edit(), static_cast<Qt::Key>(key));
        });
        result = w.window.exec();
        EXPECT_EQ(result, key == Qt::Key_Return ? DIALOG_OK : DIALOG_CANCEL);
        EXPECT_EQ(w.dlg.m_strBinPath, "typed.txt");
    }
}

// The close box during a download: refused until the worker, told to stop, has ended; then the
// dialog ends without any message.
TEST(QtWindowTest, ClosingDuringADownload) {
    sim::SimConfig config;
    config.clearBytes = 100;
    config.clearPaceMs = 200;  // a clear phase of 20 s unless the worker gives up
    sim::DeviceSim device(config);
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;
    Window w;
    const std::string port = device.PortName();
    w.dlg.m_serial.SetPortLister([port] { return std::vector<PortInfo>{{port, ""}}; });
    w.StartUp();
    const std::string path = WriteImage(w.dir + "/slow.bin", ImageLayout{});
    QTest::keyClicks(w.Edit(), QString::fromStdString(path));
    ASSERT_TRUE(w.Button(IDC_START)->isEnabled());

    bool refused = false;
    bool boxSeen = false;
    auto* progress = qobject_cast<QProgressBar*>(w.window.Control(IDC_PROGRESS));
    QTimer::singleShot(0, [&] {
        QTest::mouseClick(w.Button(IDC_START), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return progress->value() > 33; }, WAIT_MS));
        w.window.close();
        refused = w.window.isVisible() && w.dlg.WorkerRunning();
    });
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] { boxSeen = boxSeen || OpenMessageBox(); });
    watch.start(10);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w.window.exec(), DIALOG_CANCEL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_TRUE(refused);
    EXPECT_FALSE(boxSeen);
    EXPECT_FALSE(w.dlg.WorkerRunning());
    EXPECT_FALSE(w.dlg.m_serial.IsOpen());
    device.Stop();
}

// The program's way in: --port names the simulated device; the file is chosen by typing its
// path; Start runs the download; the result box is dismissed; Escape ends the program.
TEST(QtEndToEndTest, DownloadWithPortOptionAndATypedPath) {
    sim::SimConfig config;
    config.stamp = 20140707;
    sim::DeviceSim device(config);
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;
    ImageLayout layout;
    layout.length = 65536 + 128 * 40;
    const std::string path = WriteImage(MakeTempDir() + "/image.bin", layout);

    const ProgramOptions options = ParseProgramOptions({"dbloader", "--port", device.DevicePath()});
    ASSERT_FALSE(options.exitNow);
    CDownloaderApp app;
    app.SetPortLister(FixedPortLister(options.ports));
    DialogHostQt host(QStringLiteral("dbloader"));
    app.SetDialogHost(&host);

    QString deviceStampAtStart, deviceStampAfter, message;
    // The result box runs its own loop, nested in whatever waits below it: it is read and
    // dismissed from a timer, as a user would answer it whenever it shows.
    QTimer dismisser;
    QObject::connect(&dismisser, &QTimer::timeout, [&] {
        if (QMessageBox* box = OpenMessageBox()) {
            message = box->text();
            QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
        }
    });
    dismisser.start(20);
    QTimer::singleShot(0, [&] {
        DialogWindowQt* window = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            window = window != nullptr ? window : dynamic_cast<DialogWindowQt*>(widget);
        }
        ASSERT_NE(window, nullptr);
        auto* start = qobject_cast<QPushButton*>(window->Control(IDC_START));
        auto* load = qobject_cast<QPushButton*>(window->Control(IDC_BIN_FILE_LOAD));
        auto* deviceField = qobject_cast<QLabel*>(window->Control(IDC_DEVICE_DB_VERSION));
        ASSERT_TRUE(QTest::qWaitFor([&] { return load->isEnabled(); }, WAIT_MS));
        deviceStampAtStart = deviceField->text();

        QTest::keyClicks(window->Control(IDC_BIN_PATH), QString::fromStdString(path));
        ASSERT_TRUE(start->isEnabled());
        QTest::mouseClick(start, Qt::LeftButton);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return !message.isEmpty() && load->isEnabled(); }, WAIT_MS));
        deviceStampAfter = deviceField->text();
        QTest::keyClick(window, Qt::Key_Escape);
    });
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(deviceStampAtStart, QStringLiteral("2014/07/07"));
    EXPECT_EQ(message, QStringLiteral("Success Download!"));
    EXPECT_EQ(deviceStampAfter, QStringLiteral("2015/09/14"));
    EXPECT_EQ(device.Payload(), ExpectedPayload(layout));
    device.Stop();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
