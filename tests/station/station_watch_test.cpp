// The station run in-process against a simulated device, as a watcher (the live page) sees it:
// every change is told, the views show the unit's way through the states, and no view is taken
// after the watcher is detached.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "sim/device_sim.h"
#include "station/station.h"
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

}  // namespace
