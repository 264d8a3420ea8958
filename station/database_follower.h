// A database that follows the station's log: with --log, the log is the record a unit waits for,
// and each database is brought up to it in a thread of its own, by import's rule (by run and unit:
// nothing twice, a started row completed), in the log's order. A database that fails (a server
// away, a dropped connection, a lock held past its limit, a full disk) stops nothing: it is
// behind, and tried again with a growing pause until it has every line of the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "records/database.h"

namespace station {

// The first pause before a database that failed is tried again, and the longest: each pause is
// twice the one before.
inline constexpr std::chrono::milliseconds FOLLOW_FIRST_PAUSE{1000};
inline constexpr std::chrono::milliseconds FOLLOW_LONGEST_PAUSE{30000};

class DatabaseFollower {
  public:
    struct State {
        bool behind = false;
        long units = 0;      // the units with lines in the log that the database lacks
        std::string reason;  // why it is behind
    };
    // What the follower tells, from its own thread: the database fell behind, or is current
    // again (units: how many units it took from the log meanwhile).
    using OnChange = std::function<void(bool behind, long units, const std::string& reason)>;

    // The log's lines from byte from onwards are the station's, to be loaded into db.
    DatabaseFollower(records::RecordDatabase& db, std::string logPath, std::uint64_t from);
    ~DatabaseFollower();
    DatabaseFollower(const DatabaseFollower&) = delete;
    DatabaseFollower& operator=(const DatabaseFollower&) = delete;

    const std::string& Name() const { return m_name; }
    // Starts the thread; onChange is called without any lock of the follower's held.
    void Start(OnChange onChange);
    // A line of the unit is in the log, which holds complete lines up to end. Never waits on the
    // database.
    void Logged(long unit, std::uint64_t end);
    State Now();
    // At the station's end: the lines not yet loaded are tried once more at once, and the thread
    // ends. What is left.
    State Finish();

  private:
    void Run();
    // Loads the lines from m_done up to m_logged; with lock held, which it lets go meanwhile.
    void Try(std::unique_lock<std::mutex>& lock);

    records::RecordDatabase& m_db;
    const std::string m_logPath;
    const std::string m_name;
    OnChange m_onChange;

    std::mutex m_mu;
    std::condition_variable m_wake;
    std::uint64_t m_done;                   // the database has every line before this
    std::uint64_t m_logged;                 // the log's complete lines end here
    std::map<long, std::uint64_t> m_units;  // units with lines past m_done: where the last ends
    bool m_behind = false;
    std::string m_reason;
    std::chrono::milliseconds m_pause{0};
    std::chrono::steady_clock::time_point m_nextTry;
    bool m_finishing = false;
    std::thread m_thread;
};

}  // namespace station
