#include "records/figures.h"

namespace records {

void OutcomeCounts::Add(Outcome outcome, long n) {
    units += n;
    switch (outcome) {
        case Outcome::Written:
            written += n;
            break;
        case Outcome::Current:
            current += n;
            break;
        case Outcome::Failed:
            failed += n;
            break;
        case Outcome::Stopped:
            stopped += n;
            break;
        case Outcome::Started:
            unfinished += n;
            break;
    }
}

std::optional<double> Yield(const OutcomeCounts& counts) {
    if (counts.written + counts.failed == 0) {
        return std::nullopt;
    }
    return 100.0 * static_cast<double>(counts.written) /
           static_cast<double>(counts.written + counts.failed);
}

double UnitsPerHour(long units, double seconds) {
    return seconds > 0 ? static_cast<double>(units) * 3600.0 / seconds : 0;
}

double ProgressShare(std::uint64_t pos, std::uint64_t maximum) {
    if (maximum == 0) {
        return 0;
    }
    return pos >= maximum ? 100.0 : 100.0 * static_cast<double>(pos) / static_cast<double>(maximum);
}

int ProgressPercent(std::uint64_t pos, std::uint64_t maximum) {
    // Whole percent below: the share of a ratio of integers is never within rounding of the
    // next whole one unless it is it.
    return static_cast<int>(ProgressShare(pos, maximum));
}

}  // namespace records
