/*
 * Parses slot definitions from text or a file, checks them for duplicates, and matches each slot
 * to a port the system has now. LookAtPorts builds the list of ports with their adapters and works
 * out the current port name for each slot that names its port directly. ResolveSlots then matches
 * slots to those ports by place kind. It gives a port to a slot only when the match is one-to-one,
 * and it reports every ambiguous match as a problem.
 */
#include "station/slots.h"

#include <algorithm>
#include <cstddef>
#include <fstream>

namespace station {
namespace {

constexpr std::size_t MAX_NAME = 32;

// Strips only spaces, tabs and CR, which covers the CR left by CRLF files read in binary mode. An
// all-blank string gives empty.
std::string Trimmed(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool NameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// A Port slot compares against its resolved name, never its raw value. An empty resolved name fits
// nothing, so an unnamed port cannot match such a slot.
bool Fits(const Slot& slot, const SlotCandidate& port, const std::string& named) {
    switch (slot.place.kind) {
        case SlotPlace::Kind::Port:
            return !named.empty() && port.name == named;
        case SlotPlace::Kind::Usb:
            return port.adapter.location == slot.place.value;
        case SlotPlace::Kind::Serial:
            return port.adapter.serial == slot.place.value;
    }
    return false;
}

}  // namespace

bool ParseSlot(const std::string& text, Slot* slot, std::string* error) {
    // The split is at the first "=", so "a=b=c" gives the name "a" and the place "b=c".
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        *error = "a slot is NAME=WHERE: " + text;
        return false;
    }
    Slot s;
    s.name = Trimmed(text.substr(0, equals));
    s.where = Trimmed(text.substr(equals + 1));
    if (s.name.empty() || s.name.size() > MAX_NAME ||
        !std::all_of(s.name.begin(), s.name.end(), NameChar)) {
        *error = "a slot's name is 1 to " + std::to_string(MAX_NAME) +
                 " letters, digits, \".\", \"_\" or \"-\": \"" + s.name + "\"";
        return false;
    }
    // The prefix check is case-sensitive. Text with neither prefix stays a Port place with the
    // whole text as its value. "usb: 1-1.4" yields "1-1.4" after trimming.
    std::string value = s.where;
    if (StartsWith(value, "usb:")) {
        s.place.kind = SlotPlace::Kind::Usb;
        value = Trimmed(value.substr(4));
    } else if (StartsWith(value, "serial:")) {
        s.place.kind = SlotPlace::Kind::Serial;
        value = Trimmed(value.substr(7));
    }
    // A bare "usb:" or "serial:" leaves no value and is refused.
    if (value.empty()) {
        *error = "slot " + s.name +
                 " needs a place: a port name, usb:PLACE or serial:NUMBER (as `dbloader-cli "
                 "ports` shows them)";
        return false;
    }
    s.place.value = value;
    *slot = std::move(s);
    return true;
}

bool ReadSlotFile(const std::string& path, std::vector<Slot>* slots, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the slot file " + path;
        return false;
    }
    std::string line;
    // number counts blank and comment lines too, so a reported line matches the file.
    for (int number = 1; std::getline(in, line); ++number) {
        // A comment's "#" starts the line or follows a space: Windows' location paths hold "#".
        std::size_t hash = line.find('#');
        // Skips each "#" that follows a non-blank character. In "a=usb:1#2 # x", the first "#" is
        // kept as data and the one after the space starts the comment. A "#" at the start of a
        // line ends the loop at once.
        while (hash != std::string::npos && hash > 0 && line[hash - 1] != ' ' &&
               line[hash - 1] != '\t') {
            hash = line.find('#', hash + 1);
        }
        const std::string text = Trimmed(hash == std::string::npos ? line : line.substr(0, hash));
        if (text.empty()) {
            continue;
        }
        Slot slot;
        std::string why;
        if (!ParseSlot(text, &slot, &why)) {
            *error = path + " line " + std::to_string(number) + ": " + why;
            return false;
        }
        // Slots are appended, so on a later error the ones parsed before the bad line stay in
        // *slots.
        slots->push_back(std::move(slot));
    }
    // getline stops at end of file without setting bad(), so only a real read error is reported
    // here.
    if (in.bad()) {
        *error = "cannot read the slot file " + path;
        return false;
    }
    return true;
}

bool CheckSlots(const std::vector<Slot>& slots, std::string* error) {
    // Each slot is checked against the ones before it, so the reported pair is the first in file
    // order. Places count as the same only when the kind and the value both match.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (slots[j].name == slots[i].name) {
                *error = "slot " + slots[i].name + " is named twice";
                return false;
            }
            if (slots[j].place.kind == slots[i].place.kind &&
                slots[j].place.value == slots[i].place.value) {
                *error = "slots " + slots[j].name + " and " + slots[i].name + " are both at " +
                         slots[i].where;
                return false;
            }
        }
    }
    return true;
}

SlotView LookAtPorts(const std::vector<Slot>& slots) {
    SlotView view;
    for (const PortInfo& p : SystemPortList()) {
        view.ports.push_back({p.name, p.description, AdapterOf(p.name)});
    }
    for (const Slot& slot : slots) {
        std::string name;
        if (slot.place.kind == SlotPlace::Kind::Port) {
            // A resolved name missing from the system's list is still added as a candidate, so the
            // slot can match it.
            name = PortNameFromArgument(slot.place.value);
            const bool listed =
                std::any_of(view.ports.begin(), view.ports.end(),
                            [&name](const SlotCandidate& c) { return c.name == name; });
            if (!name.empty() && !listed) {
                view.ports.push_back({name, {}, AdapterOf(name)});
            }
        }
        // One entry per slot, empty for Usb and Serial slots, so named stays aligned with slots by
        // index.
        view.named.push_back(name);
    }
    return view;
}

SlotResolution ResolveSlots(const std::vector<Slot>& slots, const SlotView& view) {
    SlotResolution r;
    r.ports.resize(slots.size());
    // fits[i]: the ports slot i fits.
    std::vector<std::vector<std::size_t>> fits(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const std::string named = i < view.named.size() ? view.named[i] : std::string();
        for (std::size_t k = 0; k < view.ports.size(); ++k) {
            if (Fits(slots[i], view.ports[k], named)) {
                fits[i].push_back(k);
            }
        }
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (fits[i].size() > 1) {
            std::string names;
            for (std::size_t k : fits[i]) {
                names += (names.empty() ? "" : " and ") + view.ports[k].name;
            }
            r.problems.push_back("slot " + slots[i].name + " (" + slots[i].where + ") fits " +
                                 names + ": it takes none of them");
        }
    }
    // A port goes to a slot only when exactly one slot fits it and that slot fits no other port.
    // For example, if slot A fits ports 0 and 1 and slot B fits port 1, then port 1 has two takers
    // and goes to neither. Port 0 has A, but A fits two ports, so A and B both stay with an empty
    // name.
    for (std::size_t k = 0; k < view.ports.size(); ++k) {
        std::vector<std::size_t> takers;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (std::find(fits[i].begin(), fits[i].end(), k) != fits[i].end()) {
                takers.push_back(i);
            }
        }
        if (takers.size() > 1) {
            std::string names;
            for (std::size_t i : takers) {
                names += (names.empty() ? "" : " and ") + slots[i].name;
            }
            r.problems.push_back("port " + view.ports[k].name + " fits slots " + names +
                                 ": it goes to none of them");
        } else if (takers.size() == 1 && fits[takers[0]].size() == 1) {
            r.ports[takers[0]] = view.ports[k];
        }
    }
    return r;
}

// Only the location gives "usb:LOC"; only the serial gives "serial:NUM", with no leading space.
std::string SlotPlacesText(const PortAdapter& adapter) {
    std::string text;
    if (!adapter.location.empty()) {
        text = "usb:" + adapter.location;
    }
    if (!adapter.serial.empty()) {
        text += (text.empty() ? "serial:" : " serial:") + adapter.serial;
    }
    return text;
}

}  // namespace station
