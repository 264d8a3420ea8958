// A unit's records sent to every store the station keeps: the log first, then the databases.
#pragma once

#include <string>
#include <vector>

#include "records/record_store.h"

namespace station {

class RecordFanout {
  public:
    explicit RecordFanout(std::vector<records::IRecordStore*> stores)
        : m_stores(std::move(stores)) {}

    bool Empty() const { return m_stores.empty(); }

    // The started record goes into every store before the unit is touched. Where one refuses it,
    // the unit is not to be written: the stores that took it get its final record at once (as
    // stopped, with the reason), and false with the reason.
    bool Started(const records::UnitRecord& record, std::string* error);
    // Every store gets the final record, also after another has failed; false with the (last)
    // reason when any failed.
    bool Finished(const records::UnitRecord& record, std::string* error);

  private:
    const std::vector<records::IRecordStore*> m_stores;
};

}  // namespace station
