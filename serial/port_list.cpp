/*
 * Orders port names naturally and builds the description text of the port list. PortNameLess walks
 * both names together: runs of digits go to CompareNumbers, which compares them as numbers, and
 * other characters compare as unsigned bytes. SortPortsNaturally runs a stable sort with it, and
 * PortDescriptionText appends the adapter's latency timer where it is known.
 */
#include <algorithm>
#include <cstddef>

#include "serial/port_list.h"

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Compares the digit runs starting at a[i] and b[j] as numbers and moves past them.
int CompareNumbers(const std::string& a, std::size_t& i, const std::string& b, std::size_t& j) {
    // Leading zeros are skipped, but the last digit of a run stays, so "007" and "7" both come
    // down to the run "7".
    while (i < a.size() && a[i] == '0' && i + 1 < a.size() && IsDigit(a[i + 1])) {
        ++i;
    }
    while (j < b.size() && b[j] == '0' && j + 1 < b.size() && IsDigit(b[j + 1])) {
        ++j;
    }
    const std::size_t startA = i;
    const std::size_t startB = j;
    while (i < a.size() && IsDigit(a[i])) {
        ++i;
    }
    while (j < b.size() && IsDigit(b[j])) {
        ++j;
    }
    const std::size_t lenA = i - startA;
    const std::size_t lenB = j - startB;
    // With no leading zeros, the longer run is the larger number, so "10" beats "2" without
    // converting, whatever the length.
    if (lenA != lenB) {
        return lenA < lenB ? -1 : 1;
    }
    return a.compare(startA, lenA, b, startB, lenB);
}

}  // namespace

bool PortNameLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            const int c = CompareNumbers(a, i, b, j);
            if (c != 0) {
                return c < 0;
            }
            // The numbers are equal: i and j already stand past both runs.
            continue;
        }
        if (a[i] != b[j]) {
            // Unsigned, so bytes of 0x80 and above sort after ASCII.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size()) {
        return j < b.size();  // a is a prefix of b
    }
    // Reached only when every part compared equal; the plain comparison keeps the order strict:
    // "ttyS01" before "ttyS1".
    return a < b;  // equal numbers written differently ("ttyS01", "ttyS1"): a fixed order
}

void SortPortsNaturally(std::vector<PortInfo>& ports) {
    std::stable_sort(ports.begin(), ports.end(), [](const PortInfo& x, const PortInfo& y) {
        return PortNameLess(x.name, y.name);
    });
}

std::string PortDescriptionText(const PortInfo& port) {
    // 0 means no known timer; a timer of 16 with an empty description gives just "latency 16 ms".
    if (port.latencyTimerMs == 0) {
        return port.description;
    }
    const std::string latency = "latency " + std::to_string(port.latencyTimerMs) + " ms";
    return port.description.empty() ? latency : port.description + ", " + latency;
}
