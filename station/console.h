// The station's console: the ports it took, then one line per event on a pipe or a file, or a
// status line per port redrawn in place on a terminal; hints and problems on stderr; the summary
// at the end. A watcher of the station like its live page.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "station/station_view.h"

namespace station {

class Console : public IStationWatcher {
  public:
    // onOutputLost is called once when the standard output cannot be written any more (a pipe
    // whose reader has gone); recordsKept says whether the units' records are kept elsewhere.
    Console(std::string programName, bool terminal, bool recordsKept,
            std::function<void()> onOutputLost);
    ~Console() override;
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void Attach(std::function<StationView()> view) override;
    void Changed() override {}
    void Event(const StationEvent& event) override;
    void Detach() override;

  private:
    void Print(const std::string& text);  // with m_printMu held
    void Complain(const std::string& text);
    void Redraw();
    void Draw(const StationView& view, bool again);

    const std::string m_program;
    const bool m_terminal;
    const bool m_recordsKept;
    const std::function<void()> m_onOutputLost;
    std::function<StationView()> m_view;

    std::mutex m_printMu;  // also guards m_outputLost and m_notice
    bool m_outputLost = false;
    std::string m_notice;

    std::mutex m_mu;
    std::condition_variable m_wake;
    bool m_detaching = false;
    std::thread m_redraw;
};

// What the console says of a unit that has ended: "written and verified, the device reports
// 2026/12/12 (11.9 s)", "failed: ...: remove the unit", ...
std::string UnitEndText(const records::UnitRecord& record);

}  // namespace station
