// A port's worker on its own, in-process, against a simulated device through a station context
// of the test's own: which units it writes, leaves alone or gives up, and how it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/device_sim.h"
#include "station/station_image.h"
#include "station/station_worker.h"
#include "tests/support/image_file.h"

namespace {

using namespace std::chrono_literals;
using records::Outcome;

constexpr std::uint32_t IMAGE_STAMP = 20240102;

// The station as one worker sees it: units up to a limit, every record and state kept.
class FakeStation : public station::IStationContext {
  public:
    FakeStation(station::StationImage& image, long limit, bool force)
        : m_image(image), m_limit(limit), m_force(force) {}

    const std::atomic<bool>& Finishing() const override { return m_finishing; }
    const std::atomic<bool>& HardStop() const override { return m_hardStop; }
    bool Force() const override { return m_force; }
    const station::StationImage& Image() const override { return m_image; }
    long ClaimUnit() override {
        std::lock_guard<std::mutex> lock(m_mu);
        if (m_finishing || m_claimed >= m_limit) {
            return 0;
        }
        return ++m_claimed;
    }
    void StopTakingUnits() override { Finish(); }
    records::UnitRecord NewRecord(std::size_t, long unit) override {
        records::UnitRecord r;
        r.run = "test";
        r.unit = unit;
        r.start = std::chrono::system_clock::now();
        return r;
    }
    bool Started(std::size_t, const records::UnitRecord& r) override {
        std::lock_guard<std::mutex> lock(m_mu);
        started.push_back(r.unit);
        return true;
    }
    void Finished(std::size_t, const records::UnitRecord& r) override {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            finals.push_back(r);
        }
        m_changed.notify_all();
    }
    void SetState(std::size_t, station::PortState state, long) override {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            if (states.empty() || states.back() != state) {
                states.push_back(state);
            }
        }
        m_changed.notify_all();
    }
    void Hint(std::size_t, const std::string&) override {}
    void Progress(std::size_t, bool range, std::uint32_t value) override {
        if (!range && value > 0) {
            m_changed.notify_all();
        }
    }
    void Pause(std::chrono::steady_clock::duration d) override {
        std::unique_lock<std::mutex> lock(m_mu);
        m_changed.wait_for(lock, d, [this] { return m_finishing.load(); });
    }

    // Until the condition holds (under the lock), or the deadline.
    bool WaitFor(const std::function<bool()>& done, std::chrono::seconds deadline = 60s) {
        std::unique_lock<std::mutex> lock(m_mu);
        return m_changed.wait_for(lock, deadline, done);
    }
    void Finish() {
        m_finishing = true;
        m_changed.notify_all();
    }
    void StopHard() {
        m_hardStop = true;
        Finish();
    }

    std::vector<long> started;
    std::vector<records::UnitRecord> finals;
    std::vector<station::PortState> states;

  private:
    station::StationImage& m_image;
    const long m_limit;
    const bool m_force;
    std::mutex m_mu;
    std::condition_variable m_changed;
    long m_claimed = 0;
    std::atomic<bool> m_finishing{false};
    std::atomic<bool> m_hardStop{false};
};

enum class Stop {
    AfterFinals,     // once the expected final records are in, and the worker has settled
    WhileWaiting,    // before any unit came
    DuringDownload,  // a hard stop while the image goes in
};

struct WorkerCase {
    const char* name;
    std::function<void(sim::SimConfig&)> device;
    std::vector<sim::Fault> faults;
    long limit;
    bool force;
    Stop stop;
    std::vector<Outcome> finals;  // in order
    std::size_t started;          // started records
};

std::ostream& operator<<(std::ostream& out, const WorkerCase& c) {
    return out << c.name;
}

class PortWorkerTest : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(PortWorkerTest, Units) {
    const WorkerCase& c = GetParam();
    ImageLayout layout;
    layout.stamp = IMAGE_STAMP;
    layout.length = 65536 + 128 * 16;
    station::StationImage image;
    ASSERT_EQ(station::CheckImage(WriteImage(MakeTempDir() + "/image.bin", layout), &image),
              station::ImageCheck::Pass);

    sim::SimConfig config;
    c.device(config);
    sim::DeviceSim device(config);
    for (const sim::Fault& fault : c.faults) {
        device.AddFault(fault);
    }
    std::string error;
    ASSERT_TRUE(device.Start(&error)) << error;

    FakeStation fake(image, c.limit, c.force);
    std::thread worker([&] {
        station::PortWorker(fake, 0, {device.PortName(), "a simulated device"}).Run();
    });
    switch (c.stop) {
        case Stop::AfterFinals:
            EXPECT_TRUE(fake.WaitFor([&] { return fake.finals.size() >= c.finals.size(); }));
            // Long enough for a unit that stays to be asked again (and not written again).
            std::this_thread::sleep_for(3s);
            fake.Finish();
            break;
        case Stop::WhileWaiting:
            std::this_thread::sleep_for(300ms);
            fake.Finish();
            break;
        case Stop::DuringDownload:
            EXPECT_TRUE(fake.WaitFor([&] {
                return !fake.states.empty() && fake.states.back() == station::PortState::Writing;
            }));
            fake.StopHard();
            break;
    }
    worker.join();
    device.Stop();

    std::vector<Outcome> finals;
    for (const records::UnitRecord& r : fake.finals) {
        finals.push_back(r.outcome);
    }
    EXPECT_EQ(finals, c.finals);
    EXPECT_EQ(fake.started.size(), c.started);
    ASSERT_FALSE(fake.states.empty());
    EXPECT_EQ(fake.states.back(), station::PortState::Done);
}

void Stays(sim::SimConfig&) {}

// Every answer to block n withheld: the download fails there, its retries used up.
sim::Fault SilentBlock(long n) {
    sim::Fault f;
    f.step = sim::Step::BlockAck;
    f.kind = sim::FaultKind::Silent;
    f.times = 100;
    f.block = n;
    return f;
}

const WorkerCase CASES[] = {
    // Written once, then left alone while it stays and beacons.
    {"UnitThatStaysIsWrittenOnce", Stays, {}, 5, false, Stop::AfterFinals, {Outcome::Written}, 1},
    // Its download fails: recorded so, and not written again while it stays on the line.
    {"FailedUnitIsNotWrittenAgainWhileItStays",
     Stays,
     {SilentBlock(2)},
     5,
     false,
     Stop::AfterFinals,
     {Outcome::Failed},
     1},
    // Holding the image already: its final record alone.
    {"UnitThatHoldsTheImageIsLeftAsItIs",
     [](sim::SimConfig& c) { c.stamp = IMAGE_STAMP; },
     {},
     5,
     false,
     Stop::AfterFinals,
     {Outcome::Current},
     0},
    // --force: written whatever it holds, but once while it stays.
    {"ForcedUnitIsWrittenOnceWhileItStays",
     [](sim::SimConfig& c) { c.stamp = IMAGE_STAMP; },
     {},
     5,
     true,
     Stop::AfterFinals,
     {Outcome::Written},
     1},
    // It restarts to apply the image and comes back holding it: not written again.
    {"UnitThatRestartsIsNotWrittenAgain",
     [](sim::SimConfig& c) { c.restartAfterMs = 300; },
     {},
     5,
     false,
     Stop::AfterFinals,
     {Outcome::Written},
     1},
    // Swapped for the next after a short gap: the next is found by its stamp and written.
    {"UnitSwappedFastForTheNextIsFoundByItsStamp",
     [](sim::SimConfig& c) {
         c.units = 2;
         c.unitStayMs = 300;
         c.swapGapMs = 100;
     },
     {},
     2,
     false,
     Stop::AfterFinals,
     {Outcome::Written, Outcome::Written},
     2},
    // A stop request while no unit has come: nothing recorded.
    {"StopWhileWaitingRecordsNothing",
     [](sim::SimConfig& c) { c.mute = true; },
     {},
     5,
     false,
     Stop::WhileWaiting,
     {},
     0},
    // A hard stop mid-download: the unit is recorded as stopped.
    {"HardStopDuringTheDownloadRecordsItStopped",
     [](sim::SimConfig& c) {
         c.clearBytes = 40;
         c.clearPaceMs = 250;
     },
     {},
     5,
     false,
     Stop::DuringDownload,
     {Outcome::Stopped},
     1},
};

INSTANTIATE_TEST_SUITE_P(Worker, PortWorkerTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
