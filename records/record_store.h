// Where the station keeps its units' records: the log, a database.
#pragma once

#include <string>

#include "records/unit_record.h"

namespace records {

// Each call has its record on disk when it returns true; false, with a reason, when it could not
// be kept. Safe from several threads.
class IRecordStore {
  public:
    virtual ~IRecordStore() = default;
    // A unit is about to be written.
    virtual bool Started(const UnitRecord& record, std::string* error) = 0;
    // A unit's final record: after its started one, or alone for a unit left as it was.
    virtual bool Finished(const UnitRecord& record, std::string* error) = 0;
};

}  // namespace records
