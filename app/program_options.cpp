#include "app/program_options.h"

#include <utility>

PortLister FixedPortLister(std::vector<std::string> names) {
    return [names = std::move(names)] {
        std::vector<PortInfo> ports;
        for (const std::string& name : names) {
            ports.push_back({name, ""});
        }
        return ports;
    };
}
