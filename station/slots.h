// A fixture's slots: the sockets of a production line named by the operator, each found by where
// its adapter is rather than by the port name the system gave it, which moves when identical
// adapters are numbered in another order after a reboot or a replug.
#pragma once

#include <string>
#include <vector>

#include "serial/port_list.h"

namespace station {

// Where a slot's adapter is.
struct SlotPlace {
    enum class Kind {
        Port,    // a port name or path: "/dev/ttyUSB0", "COM7"
        Usb,     // "usb:1-1.4": the adapter's place on the USB bus, as AdapterOf gives it
        Serial,  // "serial:A50285BI": the adapter's USB serial number
    };
    Kind kind = Kind::Port;
    std::string value;  // without its "usb:" or "serial:"
};

struct Slot {
    std::string name;
    SlotPlace place;
    std::string where;  // as it was written, for messages
};

// "left=usb:1-1.4" (the spaces around "=" and at the ends left out). A name is letters, digits,
// ".", "_" and "-", up to 32 of them; false with the reason otherwise.
bool ParseSlot(const std::string& text, Slot* slot, std::string* error);

// A slot file: one "NAME = WHERE" a line; blank lines and comments are left out, a comment from
// a "#" at the start of a line or after a space to its end. The slots are added in the file's
// order; false with "FILE line N: reason" otherwise.
bool ReadSlotFile(const std::string& path, std::vector<Slot>* slots, std::string* error);

// No name twice, no place twice; false with the reason otherwise.
bool CheckSlots(const std::vector<Slot>& slots, std::string* error);

// A port the system has now, with its adapter.
struct SlotCandidate {
    std::string name;
    std::string description;
    PortAdapter adapter;
};

// The system's ports as the slots see them now: its list with each port's adapter, and for each
// slot that names its port by name, the port that name stands for now (empty otherwise, or when
// it stands for none).
struct SlotView {
    std::vector<SlotCandidate> ports;
    std::vector<std::string> named;
};
SlotView LookAtPorts(const std::vector<Slot>& slots);

// Which port each slot has now (an empty name: none), in the slots' order, and what kept a slot
// empty that the operator must sort out: a port that fits two slots goes to none, a slot that
// fits two ports gets none.
struct SlotResolution {
    std::vector<SlotCandidate> ports;
    std::vector<std::string> problems;
};
SlotResolution ResolveSlots(const std::vector<Slot>& slots, const SlotView& view);

// How a port is named in a slot file, from where its adapter is: "usb:1-1.4" and
// "serial:A50285BI", each where the system knows it, separated by a space; empty off USB.
std::string SlotPlacesText(const PortAdapter& adapter);

}  // namespace station
