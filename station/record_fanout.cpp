#include "station/record_fanout.h"

#include <chrono>

#include "records/record_fields.h"

namespace station {

bool RecordFanout::Started(const records::UnitRecord& record, std::string* error) {
    std::string why;
    if (!records::RecordFits(record, &why)) {
        *error = "unit " + std::to_string(record.unit) + " cannot be recorded: " + why;
        return false;
    }
    std::vector<records::IRecordStore*> took;
    for (records::IRecordStore* store : m_stores) {
        if (!store->Started(record, error)) {
            records::UnitRecord notTaken = record;
            notTaken.outcome = records::Outcome::Stopped;
            notTaken.reason = "its record could not be kept: " + *error;
            notTaken.end = std::chrono::system_clock::now();
            notTaken.durationS = 0;
            for (records::IRecordStore* s : took) {
                std::string ignored;
                s->Finished(notTaken, &ignored);
            }
            return false;
        }
        took.push_back(store);
    }
    return true;
}

bool RecordFanout::Finished(const records::UnitRecord& record, std::string* error) {
    std::string why;
    if (!records::RecordFits(record, &why)) {
        *error = "unit " + std::to_string(record.unit) + " cannot be recorded: " + why;
        return false;
    }
    bool kept = true;
    for (records::IRecordStore* store : m_stores) {
        std::string e;
        if (!store->Finished(record, &e)) {
            kept = false;
            *error = e;
        }
    }
    return kept;
}

}  // namespace station
