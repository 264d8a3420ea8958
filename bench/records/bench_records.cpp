// The records' benchmark helper (bench/records/records.sh runs it):
//   bench_records log FILE UNITS     writes a station log of that many units, as a line of
//                                    stations would over 30 days (3 hosts, 8 ports each, two
//                                    images; written, failed, stopped, already current)
//   bench_records writes N TARGET... the time of a unit's two writes (started, final) in each
//                                    store: a JSON Lines log (a path ending in .jsonl), an SQLite
//                                    file or a postgresql:// URL; N units each
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "records/database.h"
#include "records/json_lines.h"
#include "records/record_log.h"

namespace {

using namespace std::chrono_literals;

// Builds a unit's started record. Host, port, USB serial and place cycle with the unit number over
// 3 hosts, 8 ports and 24 serials; for example, unit 10 gets line1-st2, ttyUSB2, FT1010 and place
// 1-1.3.
records::UnitRecord Unit(const std::string& run, long unit,
                         std::chrono::system_clock::time_point start) {
    records::UnitRecord r;
    r.run = run;
    r.host = "line1-st" + std::to_string(unit % 3 + 1);
    r.start = start;
    r.port = "ttyUSB" + std::to_string(unit % 8);
    r.usbSerial = "FT" + std::to_string(1000 + unit % 24);
    r.usbLocation = "1-1." + std::to_string(unit % 8 + 1);
    r.unit = unit;
    // Units whose number divides by 5 get the older image; the path, stamp and digest below all
    // follow this one choice.
    const bool newer = unit % 5 != 0;
    r.imagePath = newer ? "/srv/images/db-2024-01-02.bin" : "/srv/images/db-2023-11-20.bin";
    // 8 << 20 is 8388608 bytes, 8 MiB.
    r.imageSize = 8u << 20;
    r.imageStamp = newer ? "2024/01/02" : "2023/11/20";
    // 64 repeated characters, the length of a SHA-256 digest in hex.
    r.imageSha256 = std::string(64, newer ? 'a' : 'b');
    r.outcome = records::Outcome::Started;
    return r;
}

// Turns a copy of the started record into its final record. One draw from 0 to 99 picks the
// outcome: 0–89 written, 90–95 failed, 96 stopped, 97–99 already current. The duration is drawn
// around 90 s (sd 4) and is never under 60 s before any scaling.
void Finish(records::UnitRecord& r, std::mt19937& random) {
    const int draw = static_cast<int>(random() % 100);
    std::normal_distribution<double> seconds(90.0, 4.0);
    r.durationS = std::max(60.0, seconds(random));
    // The acknowledgement wait comes out between 0.400 and 0.499 ms.
    r.ackWaitMs = 0.4 + (random() % 100) / 1000.0;
    if (draw < 90) {
        r.outcome = records::Outcome::Written;
        r.deviceStamp = r.imageStamp;
    } else if (draw < 96) {
        r.outcome = records::Outcome::Failed;
        r.block = static_cast<std::uint32_t>(random() % 65000);
        // Draws 90–91 are retries and 92–93 a lost port, both at step "block". Draws 94–95 are a
        // verify failure, which keeps no block.
        r.step = draw < 94 ? "block" : "verify";
        r.reason = draw < 92   ? "retries used up at block " + std::to_string(*r.block)
                   : draw < 94 ? "the port went away at block " + std::to_string(*r.block)
                               : "verify failed: the device reports 2015/09/14";
        if (r.step == "verify") {
            r.block.reset();
        }
        // A failed unit stops partway: its duration is scaled to 0–99% of the drawn one, so it can
        // be 0.
        r.durationS = *r.durationS * (random() % 100) / 100.0;
    } else if (draw < 97) {
        r.outcome = records::Outcome::Stopped;
        r.reason = "stopped";
    } else {
        r.outcome = records::Outcome::Current;
        // Nothing is written for a current unit, so its end equals its start.
        r.durationS = 0;
        r.deviceStamp = r.imageStamp;
    }
    // The end is the start plus the duration in whole milliseconds, truncated.
    r.end = r.start + std::chrono::milliseconds(static_cast<long>(*r.durationS * 1000));
}

// Writes a log whose units are spread over 30 days from the first day, in runs of 400. Unit
// numbers restart at 1 in each run: with 1200 units, u = 600 is unit 201 of run 1.
int WriteLog(const std::string& path, long units) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::perror(path.c_str());
        return 1;
    }
    // A fixed seed gives the same log on every call with the same arguments.
    std::mt19937 random(20261212);
    const auto first = std::chrono::sys_days(std::chrono::year(2026) / 11 / 1);
    const auto span = std::chrono::hours(24 * 30);
    const long perRun = 400;
    for (long u = 0; u < units; ++u) {
        const std::string run = "20261101T000000Z-" + std::to_string(u / perRun);
        const auto start =
            std::chrono::system_clock::time_point(first) +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(span * u / units);
        records::UnitRecord r = Unit(run, u % perRun + 1, start);
        // The final record is a copy, so r keeps its Started outcome for the started line.
        records::UnitRecord final = r;
        Finish(final, random);
        // A unit that was already current gets only its final line.
        if (final.outcome != records::Outcome::Current) {
            std::fprintf(out, "%s\n", records::RecordLine(r).c_str());
        }
        std::fprintf(out, "%s\n", records::RecordLine(final).c_str());
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

// For each target, opens the store, writes n units (started, then final) and prints the mean time
// per unit. The mean also covers building the records and the draws in Finish.
int TimeWrites(long n, const std::vector<std::string>& targets) {
    std::mt19937 random(1);
    for (const std::string& target : targets) {
        records::RecordLog log;
        std::unique_ptr<records::RecordDatabase> db;
        records::IRecordStore* store = nullptr;
        std::string error;
        // Only a name longer than ".jsonl" that ends with it goes to the log; every other target,
        // SQLite path or URL alike, goes to OpenRecordDatabase.
        if (target.size() > 6 && target.substr(target.size() - 6) == ".jsonl") {
            if (!log.Open(target, &error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            store = &log;
        } else {
            db = records::OpenRecordDatabase(target, records::Access::Write, &error);
            if (db == nullptr) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            store = db.get();
        }
        // Each target's units get a run name of their own.
        const std::string run = "bench-" + std::to_string(std::random_device()());
        const auto began = std::chrono::steady_clock::now();
        for (long u = 1; u <= n; ++u) {
            records::UnitRecord r = Unit(run, u, std::chrono::system_clock::now());
            records::UnitRecord final = r;
            Finish(final, random);
            // Finished is not called when Started fails; error holds the message of whichever call
            // failed.
            if (!store->Started(r, &error) || !store->Finished(final, &error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                .count() /
            static_cast<double>(n);
        // The share of a 90 000 ms download: for example, 0.9 ms per unit prints 0.00100%.
        std::printf("%-10s %8.3f ms per unit (started + final), %.5f%% of a 90 s download\n",
                    db ? (records::IsDatabaseUrl(target) ? "postgresql" : "sqlite") : "log", ms,
                    ms / 90000.0 * 100);
    }
    return 0;
}

}  // namespace

// "log" needs exactly FILE and UNITS; "writes" needs N and at least one target. Anything else
// prints the usage and returns 2.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "log") {
        return WriteLog(args[1], std::atol(args[2].c_str()));
    }
    if (args.size() >= 3 && args[0] == "writes") {
        return TimeWrites(std::atol(args[1].c_str()),
                          std::vector<std::string>(args.begin() + 2, args.end()));
    }
    std::fprintf(stderr, "usage: bench_records log FILE UNITS | writes N TARGET...\n");
    return 2;
}
