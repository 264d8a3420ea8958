#include "sim/fault_book.h"

#include <utility>

namespace sim {

Reply ReplyOf(const std::uint8_t* data, std::size_t n) {
    Reply r;
    r.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        r.push_back({data[i], 0});
    }
    return r;
}

void FaultBook::Add(const Fault& fault) {
    m_entries.push_back({fault, fault.times});
}

Outcome FaultBook::Shape(Step step, long index, Reply* reply, bool* faulted) {
    const Fault* f = nullptr;
    for (Entry& e : m_entries) {
        if (e.left <= 0 || e.fault.step != step) {
            continue;
        }
        if (e.fault.block >= 0 && e.fault.block != index) {
            continue;
        }
        --e.left;
        f = &e.fault;
        break;
    }
    if (faulted != nullptr) {
        *faulted = f != nullptr;
    }
    if (f == nullptr) {
        return Outcome::Sent;
    }
    switch (f->kind) {
        case FaultKind::Silent:
            reply->clear();
            return Outcome::Silent;
        case FaultKind::Reply:
            *reply = ReplyOf(f->bytes.data(), f->bytes.size());
            return Outcome::Replaced;
        case FaultKind::Split:
            if (f->splitAt >= 0 && static_cast<std::size_t>(f->splitAt) < reply->size()) {
                (*reply)[static_cast<std::size_t>(f->splitAt)].pauseMs += f->pauseMs;
            }
            return Outcome::Sent;
        case FaultKind::Late:
            if (!reply->empty()) {
                reply->front().pauseMs += f->pauseMs;
            }
            return Outcome::Sent;
        case FaultKind::Noise: {
            if (!reply->empty()) {
                reply->front().pauseMs += f->pauseMs;
            }
            Reply noisy = ReplyOf(f->bytes.data(), f->bytes.size());
            noisy.insert(noisy.end(), reply->begin(), reply->end());
            *reply = std::move(noisy);
            return Outcome::Sent;
        }
        case FaultKind::Disappear:
            reply->clear();
            return Outcome::Gone;
    }
    return Outcome::Sent;
}

}  // namespace sim
