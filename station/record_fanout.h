// A unit's records sent to every store the station keeps. Without a log, each database is such a
// store: a unit waits for its record there. With a log, the log is the one store a unit waits for,
// and the databases follow it, each in a thread of its own (station/database_follower.h), told of
// every line the log took.
#pragma once

#include <string>
#include <vector>

#include "records/record_log.h"
#include "records/record_store.h"
#include "station/database_follower.h"

namespace station {

class RecordFanout {
  public:
    explicit RecordFanout(std::vector<records::IRecordStore*> stores,
                          records::RecordLog* log = nullptr,
                          std::vector<DatabaseFollower*> followers = {})
        : m_stores(std::move(stores)), m_log(log), m_followers(std::move(followers)) {}

    bool Empty() const { return m_stores.empty(); }
    const std::vector<DatabaseFollower*>& Followers() const { return m_followers; }

    // The started record goes into every store before the unit is touched. Where one refuses it,
    // the unit is not to be written: the stores that took it get its final record at once (as
    // stopped, with the reason), and false with the reason.
    bool Started(const records::UnitRecord& record, std::string* error);
    // Every store gets the final record, also after another has failed; false with the (last)
    // reason when any failed.
    bool Finished(const records::UnitRecord& record, std::string* error);

  private:
    // The followers told that the unit has a new line in the log.
    void Logged(long unit);

    const std::vector<records::IRecordStore*> m_stores;
    records::RecordLog* const m_log;
    const std::vector<DatabaseFollower*> m_followers;
};

}  // namespace station
