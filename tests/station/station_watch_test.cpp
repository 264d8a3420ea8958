// The station run in-process against a simulated device, as a watcher (the live page) sees it:
// every change is told, the views show the unit's way through the states, and no view is taken
// after the watcher is detached.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "records/json_lines.h"
#include "sim/device_sim.h"
#include "station/station.h"
#include "station/station_image.h"
#include "station/station_platform.h"
#include "tests/support/image_file.h"

namespace {

class RecordingWatcher : public station::IStationWatcher {
  public:
    void Attach(std::function<station::StationView()> view) override {
        std::lock_guard<std::mutex> lock(m_mu);
        EXPECT_FALSE(m_view) << "attached twice";
        m_view = std::move(view);
        events.push_back("attach");
    }
    // A watcher takes its views at its own pace; this one takes one at every change, and keeps
    // each state word that it has not seen just before.
    void Changed() override {
        std::function<station::StationView()> view;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            if (!m_view) {
                events.push_back("change after detach");
                return;
            }
            view = m_view;
        }
        const station::StationView v = view();
        std::lock_guard<std::mutex> lock(m_mu);
        last = v;
        const std::string& state = v.ports.at(0).state;
        if (states.empty() || states.back() != state) {
            states.push_back(state);
        }
    }
    void Detach() override {
        std::lock_guard<std::mutex> lock(m_mu);
        m_view = nullptr;
        events.push_back("detach");
    }

    std::vector<std::string> events;
    std::vector<std::string> states;
    station::StationView last;

  private:
    std::mutex m_mu;
    std::function<station::StationView()> m_view;
};

TEST(StationWatchTest, AWatcherSeesTheUnitsWayAndTheTotals) {
    sim::DeviceSim device;
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;
    ImageLayout layout;
    layout.stamp = 20240102;
    const std::string image = WriteImage(MakeTempDir() + "/image.bin", layout);

    station::StationOptions options;
    options.image = image;
    options.ports = {{device.PortName(), "a simulated device"}};
    options.count = 1;
    RecordingWatcher watcher;
    EXPECT_TRUE(station::RunStation(options, {&watcher}));
    device.Stop();

    EXPECT_EQ(watcher.events, (std::vector<std::string>{"attach", "detach"}));
    // Waiting is the start; the rest in their order, each seen at least once.
    const std::vector<std::string> way = {"asking", "writing", "verifying", "written"};
    auto at = watcher.states.begin();
    for (const std::string& state : way) {
        at = std::find(at, watcher.states.end(), state);
        EXPECT_NE(at, watcher.states.end())
            << state << " in " << ::testing::PrintToString(watcher.states);
    }
    const station::StationView& v = watcher.last;
    EXPECT_EQ(v.totals.written, 1);
    EXPECT_EQ(v.totals.failed + v.totals.stopped + v.totals.current, 0);
    EXPECT_EQ(v.imageStamp, "2024/01/02");
    EXPECT_EQ(v.imageSha256.size(), 64u);
    ASSERT_EQ(v.ports.size(), 1u);
    EXPECT_EQ(v.ports[0].adapter, "a simulated device");
    EXPECT_EQ(v.ports[0].lastUnit, 1);
    EXPECT_EQ(v.ports[0].lastOutcome, "written");
    EXPECT_TRUE(v.done);
}

// A unit whose final record cannot be kept (the log may not grow past its started line: a full
// disk) is not counted as written, whatever the device got: the totals say what the records say,
// started and never ended, and the run ends as failed.
TEST(StationWatchTest, UnitWithoutItsFinalRecordIsNotCountedWritten) {
    sim::DeviceSim device;
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;
    ImageLayout layout;
    layout.stamp = 20240102;
    const std::string dir = MakeTempDir();
    const std::string image = WriteImage(dir + "/image.bin", layout);
    station::StationImage checked;
    ASSERT_EQ(station::CheckImage(image, &checked), station::ImageCheck::Pass);

    // The started line as the station will write it (its run id has this length), and a log
    // that may take it and a few bytes more, never the final line.
    records::UnitRecord started;
    started.run = "20261212T163015Z-3f9a1c";
    started.host = station::platform::HostName();
    started.start = std::chrono::system_clock::now();
    started.port = device.PortName();
    started.unit = 1;
    started.imagePath = checked.path;
    started.imageSize = checked.size;
    started.imageStamp = "2024/01/02";
    started.imageSha256 = checked.sha256;
    checked.file.Close();  // the station holds its image for itself
    const std::string log = dir + "/units.jsonl";
    const std::string earlier = records::RecordLine(started) + "\n";
    std::ofstream(log) << earlier;
    const rlim_t limit = earlier.size() + records::RecordLine(started).size() + 1 + 20;

    station::StationOptions options;
    options.image = image;
    options.ports = {{device.PortName(), "a simulated device"}};
    options.count = 1;
    options.logPath = log;
    RecordingWatcher watcher;
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit tight = before;
    tight.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const bool ok = station::RunStation(options, {&watcher});
    setrlimit(RLIMIT_FSIZE, &before);
    device.Stop();

    EXPECT_FALSE(ok);
    EXPECT_EQ(device.Stats().downloadsCompleted, 1);
    EXPECT_EQ(watcher.last.totals.written, 0);
    EXPECT_EQ(watcher.last.totals.unfinished, 1);
}

}  // namespace
