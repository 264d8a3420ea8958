/*
 * Sends a unit's started and final records to every store in turn, after RecordFits has passed the
 * record, and once every store has kept it, tells each database follower where the log now ends.
 * Started undoes a partial success by giving the stores that already took the record a Stopped
 * final record. Finished keeps going past a store that fails.
 */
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
    // The stores that already accepted the started record, so that a refusal by a later store can
    // close theirs. The reasons from those closing calls go to a throwaway string, so *error keeps
    // the refusing store's reason.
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
    Logged(record.unit);
    return true;
}

void RecordFanout::Logged(long unit) {
    if (m_log == nullptr || m_followers.empty()) {
        return;
    }
    // Read once, after every store took the line, so all followers are given the same end.
    const std::uint64_t end = m_log->End();
    for (DatabaseFollower* f : m_followers) {
        f->Logged(unit, end);
    }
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
    // Followers are told only when every store, the log included, kept the record.
    if (kept) {
        Logged(record.unit);
    }
    return kept;
}

}  // namespace station
