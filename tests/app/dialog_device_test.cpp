// The dialog's workers against the simulated device on a pty: the start-up query, a whole
// download, and closing while a download is under way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/downloader_dlg.h"
#include "image/image.h"
#include "serial/port_access.h"
#include "sim/device_sim.h"
#include "tests/app/fake_window.h"
#include "tests/support/image_file.h"
#include "tests/support/unprivileged.h"

namespace {

struct DeviceRig {
    explicit DeviceRig(sim::SimConfig config = {}) : device(config) {
        std::string error;
        started = device.Start(&error);
        EXPECT_TRUE(started) << error;
        const std::string port = device.PortName();
        dlg.m_serial.SetPortLister([port] { return std::vector<PortInfo>{{port, ""}}; });
    }
    ~DeviceRig() { device.Stop(); }

    std::vector<int> Positions() const {
        std::vector<int> out;
        for (const std::string& c : win.calls) {
            if (c.rfind("pos ", 0) == 0) {
                out.push_back(std::stoi(c.substr(4)));
            }
        }
        return out;
    }

    sim::DeviceSim device;
    bool started = false;
    std::string dir = MakeTempDir();
    CDownloaderDlg dlg;
    FakeWindow win{dlg};
};

TEST(DialogDeviceTest, StartUpShowsTheDevicesStamp) {
    sim::SimConfig config;
    config.stamp = 20160321;
    DeviceRig rig(config);
    ASSERT_TRUE(rig.started);
    ASSERT_TRUE(rig.dlg.OnInitDialog());
    ASSERT_TRUE(rig.win.RunWorkerToEnd());
    EXPECT_EQ(rig.win.texts[IDC_DEVICE_DB_VERSION], "2016/03/21");
    EXPECT_FALSE(rig.win.Enabled(IDC_START));
    EXPECT_TRUE(rig.win.Enabled(IDC_BIN_FILE_LOAD));
    EXPECT_TRUE(rig.win.Enabled(IDC_PRODUCT_DB_VERSION));
    EXPECT_TRUE(rig.device.Problems().empty());
}

TEST(DialogDeviceTest, DownloadWritesThePayloadAndShowsTheFilesStamp) {
    sim::SimConfig config;
    config.stamp = 20160321;  // the device's old stamp; success shows the file's
    DeviceRig rig(config);
    ASSERT_TRUE(rig.started);
    ImageLayout layout;
    layout.length = 65536 + 128 * 10 + 50;  // the remainder is never sent
    const std::string path = WriteImage(rig.dir + "/img.bin", layout);
    ASSERT_TRUE(rig.dlg.OnInitDialog());
    ASSERT_TRUE(rig.win.RunWorkerToEnd());
    rig.win.Type(path);
    ASSERT_TRUE(rig.win.Enabled(IDC_START));
    rig.win.ClearCalls();

    // The box shows while the worker still holds the port; it is closed after the box.
    bool portOpenDuringBox = false;
    rig.win.onMessage = [&](const std::string&) { portOpenDuringBox = rig.dlg.m_serial.IsOpen(); };
    rig.dlg.OnStart();
    ASSERT_TRUE(rig.win.RunWorkerToEnd());
    EXPECT_EQ(rig.device.Payload(), ExpectedPayload(layout));
    EXPECT_TRUE(portOpenDuringBox);
    EXPECT_FALSE(rig.dlg.m_serial.IsOpen());
    // The field shows the stamp of the file as it was checked, not one read back from the device.
    const std::vector<std::string> ending = {
        "pos 50",        "text 1008 2015/09/14", "box Success Download!", "worker-ended",
        "enable 1004 1", "enable 1002 1",        "enable 1000 1"};
    ASSERT_GE(rig.win.calls.size(), ending.size());
    EXPECT_EQ(std::vector<std::string>(rig.win.calls.end() - static_cast<long>(ending.size()),
                                       rig.win.calls.end()),
              ending);
    EXPECT_EQ(std::count(rig.win.calls.begin(), rig.win.calls.end(), "range 50"), 1);
    const std::vector<int> positions = rig.Positions();
    ASSERT_FALSE(positions.empty());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()))
        << ::testing::PrintToString(positions);
    EXPECT_EQ(positions.back(), 50);
    EXPECT_TRUE(rig.win.Enabled(IDC_START));
    EXPECT_TRUE(rig.win.Enabled(IDC_BIN_FILE_LOAD));
    EXPECT_TRUE(rig.win.Enabled(IDC_PRODUCT_DB_VERSION));
    EXPECT_EQ(rig.dlg.m_strFileStamp, "20150914");
}

// After a download whose ACKs an adapter held back, the dialog writes the command line's hint to
// stderr, one line; after one through a bare pty, nothing. The window shows what it always does.
TEST(DialogDeviceTest, SlowAdapterHintGoesToStderr) {
    for (const bool slow : {true, false}) {
        SCOPED_TRACE(slow ? "timer:16" : "pty");
        sim::SimConfig config;
        ASSERT_TRUE(sim::ParseAdapter(slow ? "timer:16" : "pty", &config.adapter, nullptr));
        DeviceRig rig(config);
        ASSERT_TRUE(rig.started);
        ImageLayout layout;
        layout.length = 65536 + 128 * 64;
        const std::string path = WriteImage(rig.dir + "/img.bin", layout);
        ASSERT_TRUE(rig.dlg.OnInitDialog());
        ASSERT_TRUE(rig.win.RunWorkerToEnd());
        rig.win.Type(path);

        ::testing::internal::CaptureStderr();
        rig.dlg.OnStart();
        const bool ended = rig.win.RunWorkerToEnd();
        const std::string err = ::testing::internal::GetCapturedStderr();

        ASSERT_TRUE(ended);
        EXPECT_EQ(std::count(rig.win.calls.begin(), rig.win.calls.end(), "box Success Download!"),
                  1);
        if (slow) {
            EXPECT_EQ(err.rfind("the device acknowledged each block ", 0), 0u) << err;
            EXPECT_NE(err.find("(median of 64 blocks)"), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// The largest images have more blocks than 16 bits can count: the bar's range and positions
// reach the window at full width, so the bar fills with the blocks instead of at once.
TEST(DialogDeviceTest, BarOfTheLargestImagesRunsToTheFullBlockCount) {
    constexpr std::uint32_t BLOCKS = 65400;
    DeviceRig rig;
    ASSERT_TRUE(rig.started);
    ImageLayout layout;
    layout.length = 65536 + std::uint64_t{128} * BLOCKS;
    const std::string path = WriteImage(rig.dir + "/large.bin", layout);
    ASSERT_TRUE(rig.dlg.OnInitDialog());
    ASSERT_TRUE(rig.win.RunWorkerToEnd());
    rig.win.Type(path);
    rig.win.ClearCalls();

    rig.dlg.OnStart();
    ASSERT_TRUE(rig.win.RunWorkerToEnd(std::chrono::seconds(240)));
    ASSERT_EQ(std::count(rig.win.calls.begin(), rig.win.calls.end(), "box Success Download!"), 1);
    const std::uint32_t maximum = ProgressMaximum(BLOCKS);
    ASSERT_GT(maximum, 0xFFFFU);
    EXPECT_EQ(rig.win.progressMax, maximum);
    EXPECT_EQ(
        std::count(rig.win.calls.begin(), rig.win.calls.end(), "range " + std::to_string(maximum)),
        1);
    const std::vector<int> positions = rig.Positions();
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(positions.back(), static_cast<int>(maximum));
    // Halfway through the blocks the bar stands about halfway, not full.
    const auto half = std::find_if(positions.begin(), positions.end(),
                                   [](int p) { return p >= static_cast<int>(40 + BLOCKS / 2); });
    ASSERT_NE(half, positions.end());
    EXPECT_LT(*half, static_cast<int>(maximum) * 6 / 10);
    EXPECT_EQ(rig.device.Payload().size(), std::size_t{128} * BLOCKS);
}

TEST(DialogDeviceTest, ClosingDuringADownloadStopsItAtItsNextWait) {
    sim::SimConfig config;
    config.clearBytes = 100;
    config.clearPaceMs = 200;  // a clear phase of 20 s unless the worker gives up
    DeviceRig rig(config);
    ASSERT_TRUE(rig.started);
    const std::string path = WriteImage(rig.dir + "/slow.bin", ImageLayout{});
    ASSERT_TRUE(rig.dlg.OnInitDialog());
    ASSERT_TRUE(rig.win.RunWorkerToEnd());
    rig.win.Type(path);
    rig.dlg.OnStart();
    // Serve the worker until it is inside the clear phase.
    ASSERT_TRUE(rig.win.PumpUntil([&] {
        const std::vector<int> p = rig.Positions();
        return !p.empty() && p.back() > 33;
    }));
    rig.win.ClearCalls();
    const auto closedAt = std::chrono::steady_clock::now();
    rig.dlg.OnCancel();
    ASSERT_TRUE(
        rig.win.PumpUntil([&] { return rig.win.endResult.has_value(); }, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::seconds(10));
    const std::vector<std::string> expected = {"dismiss", "worker-ended", "end 2"};
    EXPECT_EQ(rig.win.calls, expected) << "no message, no bar, no buttons once closing";
    EXPECT_FALSE(rig.dlg.m_serial.IsOpen());
    EXPECT_FALSE(rig.dlg.m_file.IsOpen());
}

// A search refused for permission: the window and its texts stay as they are, field 1008 gets the
// way out as its tooltip; a download that fails on its file before searching leaves it; a later
// search without that cause takes the tooltip away again.
TEST(DialogDeviceTest, PortRefusedForPermissionGivesTheStampFieldAHint) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string path = ptsname(master);
    const std::string port = path.substr(5);  // "pts/N"
    ASSERT_TRUE(RefuseNode(path, "dialout"));

    const bool ok = RunUnprivileged([&] {
        const std::string hint =
            RefusedPermissionHint({{port, serial_platform::OpenError::PermissionDenied}});
        std::vector<std::string> ports = {port};
        CDownloaderDlg dlg;
        dlg.m_serial.SetPortLister([&ports] {
            std::vector<PortInfo> list;
            for (const std::string& p : ports) {
                list.push_back({p, ""});
            }
            return list;
        });
        FakeWindow win{dlg};
        if (!dlg.OnInitDialog() || !win.RunWorkerToEnd()) {
            return false;
        }
        const auto stampAt = std::find(win.calls.begin(), win.calls.end(), "text 1008 ----/--/--");
        const auto tipAt = std::find(win.calls.begin(), win.calls.end(), "tooltip 1008 " + hint);
        const bool shown =
            hint.find("permission denied on " + path) == 0 && stampAt < tipAt &&
            tipAt != win.calls.end() &&
            std::none_of(win.calls.begin(), win.calls.end(), [](const std::string& c) {
                return c.rfind("box ", 0) == 0;  // no message of its own
            });

        // A download refused for its file never searches: the word stands.
        win.ClearCalls();
        win.SetEditByUser("/nonexistent/x.bin");
        dlg.OnStart();
        if (!win.RunWorkerToEnd()) {
            return false;
        }
        const bool kept =
            win.toolTips[IDC_DEVICE_DB_VERSION] == hint &&
            std::none_of(win.calls.begin(), win.calls.end(),
                         [](const std::string& c) { return c.rfind("tooltip", 0) == 0; });

        ports = {"pts/99999"};
        win.ClearCalls();
        dlg.OnProductDbVersion();
        if (!win.RunWorkerToEnd()) {
            return false;
        }
        const bool cleared = win.toolTips[IDC_DEVICE_DB_VERSION].empty() &&
                             std::count(win.calls.begin(), win.calls.end(), "tooltip 1008 ") == 1;
        if (!shown || !kept || !cleared) {
            for (const std::string& c : win.calls) {
                std::fprintf(stderr, "call: %s\n", c.c_str());
            }
        }
        return shown && kept && cleared;
    });
    close(master);
    EXPECT_TRUE(ok);
}

}  // namespace
