/*
 * Maps each outcome to its word through one table searched in both directions, and decides when an
 * incoming record takes the place of the one kept for its unit.
 */
#include "records/unit_record.h"

namespace records {
namespace {

struct OutcomeName {
    Outcome outcome;
    const char* word;
};

constexpr OutcomeName OUTCOMES[] = {
    {Outcome::Started, "started"},         {Outcome::Written, "written"},
    {Outcome::Current, "already current"}, {Outcome::Failed, "failed"},
    {Outcome::Stopped, "stopped"},
};

}  // namespace

const char* OutcomeWord(Outcome outcome) {
    for (const OutcomeName& o : OUTCOMES) {
        if (o.outcome == outcome) {
            return o.word;
        }
    }
    return "";
}

bool OutcomeFromWord(std::string_view word, Outcome* outcome) {
    for (const OutcomeName& o : OUTCOMES) {
        // The match is exact and case-sensitive, so "Written" or "already  current" with two
        // spaces is no outcome.
        if (word == o.word) {
            *outcome = o.outcome;
            return true;
        }
    }
    return false;
}

bool Completes(const UnitRecord& kept, const UnitRecord& incoming) {
    // A started record never replaces anything, and a final record never replaces another final
    // one.
    return kept.outcome == Outcome::Started && incoming.outcome != Outcome::Started;
}

}  // namespace records
