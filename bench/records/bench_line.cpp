// The line page's update at a line's scale (not a test): bench_line SOURCE NOW UPDATES reads the
// line's figures for every span at NOW (a UTC time as the records write it) UPDATES times, as the
// page does every few seconds, and says how long one update takes (each span's queries and the
// JSON made of them) and the program's resident memory before and after.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "page/line_page.h"
#include "records/database.h"
#include "records/line_figures.h"

namespace {

using Clock = std::chrono::steady_clock;

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void Say(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double p) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))];
    };
    std::printf("%-14s median %7.1f ms, p95 %7.1f ms, max %7.1f ms\n", what, at(0.5), at(0.95),
                ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    records::Time now;
    if (argc != 4 || !records::ParseUtc(argv[2], &now)) {
        std::fprintf(stderr, "usage: bench_line SOURCE NOW UPDATES\n");
        return 2;
    }
    const int updates = std::max(1, std::atoi(argv[3]));
    std::string error;
    const auto db = records::OpenRecordDatabase(argv[1], records::Access::Read, &error);
    if (db == nullptr) {
        std::fprintf(stderr, "bench_line: %s\n", error.c_str());
        return 1;
    }
    const auto silent = std::chrono::seconds(600);
    std::vector<std::vector<double>> spans(std::size(page::LINE_SPANS));
    std::vector<double> whole;
    long units = 0;
    long before = 0;
    for (int i = 0; i < updates; ++i) {
        const Clock::time_point began = Clock::now();
        for (std::size_t s = 0; s < spans.size(); ++s) {
            const Clock::time_point t = Clock::now();
            const records::SpanKind span = page::LINE_SPANS[s];
            const records::LineQuery query = records::MakeLineQuery(span, now, silent);
            records::LineRows rows;
            if (!db->Line(query, &rows, &error)) {
                std::fprintf(stderr, "bench_line: %s\n", error.c_str());
                return 1;
            }
            const records::LineFigures line =
                records::MakeLineFigures(rows, query, span, now, silent);
            const std::string json = page::LineJson(line, db->Name());
            spans[s].push_back(Ms(Clock::now() - t));
            if (span == records::SpanKind::Today) {
                units = line.total.units;
            }
        }
        whole.push_back(Ms(Clock::now() - began));
        if (i == 0) {
            before = ResidentKb();
        }
    }
    std::printf("units today: %ld; %d updates\n", units, updates);
    for (std::size_t s = 0; s < spans.size(); ++s) {
        Say(records::SpanWord(page::LINE_SPANS[s]), spans[s]);
    }
    Say("update (all)", whole);
    std::printf("resident memory: %ld kB after the first update, %ld kB after the last\n", before,
                ResidentKb());
    return 0;
}
