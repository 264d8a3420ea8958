#include "station/database_follower.h"

#include <algorithm>
#include <utility>

#include "records/import.h"

namespace station {

DatabaseFollower::DatabaseFollower(records::RecordDatabase& db, std::string logPath,
                                   std::uint64_t from)
    : m_db(db), m_logPath(std::move(logPath)), m_name(db.Name()), m_done(from), m_logged(from) {}

DatabaseFollower::~DatabaseFollower() {
    if (m_thread.joinable()) {
        Finish();
    }
}

void DatabaseFollower::Start(OnChange onChange) {
    m_onChange = std::move(onChange);
    m_thread = std::thread([this] { Run(); });
}

void DatabaseFollower::Logged(long unit, std::uint64_t end) {
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_logged = std::max(m_logged, end);
        std::uint64_t& last = m_units[unit];
        last = std::max(last, end);
    }
    m_wake.notify_all();
}

DatabaseFollower::State DatabaseFollower::Now() {
    std::lock_guard<std::mutex> lock(m_mu);
    return {m_behind, static_cast<long>(m_units.size()), m_reason};
}

DatabaseFollower::State DatabaseFollower::Finish() {
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_finishing = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return Now();
}

// Current, it loads each new line as it comes (those that came while it was loading go together
// next time); behind, it waits for its pause, whatever comes meanwhile.
void DatabaseFollower::Run() {
    std::unique_lock<std::mutex> lock(m_mu);
    for (;;) {
        if (m_behind) {
            m_wake.wait_until(lock, m_nextTry, [this] { return m_finishing; });
        } else {
            m_wake.wait(lock, [this] { return m_finishing || m_logged > m_done; });
        }
        // At the end, no pause: what is left is tried once more at once.
        const bool last = m_finishing;
        if (m_logged > m_done) {
            Try(lock);
        }
        if (last) {
            return;
        }
    }
}

void DatabaseFollower::Try(std::unique_lock<std::mutex>& lock) {
    const records::LogRange range{m_done, m_logged};
    lock.unlock();
    records::ImportCounts counts;
    // The station's own lines are records: a line that is none (a line a full disk cut short,
    // glued to the next) is the log's fault, said when the log failed.
    records::LineCounts lines;
    std::string error;
    const bool loaded = records::ImportLog(m_logPath, m_db, &counts, &lines, &error, range);
    lock.lock();
    bool tell = false;
    long units = 0;
    if (loaded) {
        m_done = range.to;
        for (auto it = m_units.begin(); it != m_units.end();) {
            if (it->second <= m_done) {
                it = m_units.erase(it);
                ++units;
            } else {
                ++it;
            }
        }
        if (m_behind) {
            m_behind = false;
            m_reason.clear();
            m_pause = std::chrono::milliseconds(0);
            tell = true;
        }
    } else {
        m_reason = error;
        if (!m_behind) {
            m_behind = true;
            tell = true;
            units = static_cast<long>(m_units.size());
        }
        m_pause =
            std::min(FOLLOW_LONGEST_PAUSE, m_pause.count() == 0 ? FOLLOW_FIRST_PAUSE : m_pause * 2);
        m_nextTry = std::chrono::steady_clock::now() + m_pause;
    }
    if (tell && m_onChange) {
        const bool behind = m_behind;
        const std::string reason = m_reason;
        lock.unlock();
        m_onChange(behind, units, reason);
        lock.lock();
    }
}

}  // namespace station
