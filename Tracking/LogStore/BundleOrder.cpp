#include "LogStore/BundleOrder.h"

#include <algorithm>
#include <new>

namespace Tracking {

bool CBundleOrder::EnsureOrder() {
    if (!Stands()) BuildOrder();
    return Stands();
}

void CBundleOrder::BuildOrder() {
    built_ = false;
    builtFor_ = index_.Generation();
    rotated_ = false;
    orderStart_ = 0;
    order_.clear();
    const std::vector<uint32_t>& entries = index_.Entries();

    // Rising numbers with at most one step down, and the last number below
    // the first: read from the step on, wrapping to slot 0, they rise
    // throughout, and no two are equal.
    bool any = false;
    bool rising = true;
    uint32_t steps = 0;
    uint32_t rotation = 0;
    uint32_t first = 0;
    uint32_t previous = 0;
    for (uint32_t position = 0; position < entries.size() && rising; ++position) {
        const uint32_t number = entries[position];
        if (number == 0) continue;
        if (!any) {
            any = true;
            first = number;
        } else if (number == previous || (number < previous && ++steps > 1)) {
            rising = false;
        } else if (number < previous) {
            rotation = position;
        }
        previous = number;
    }
    if (rising && (steps == 0 || previous < first)) {
        std::vector<uint16_t>().swap(order_);
        rotated_ = true;
        rotation_ = rotation;
        built_ = true;
        return;
    }

    const std::size_t pending = static_cast<std::size_t>(index_.PendingEntries());
    try {
        if (order_.capacity() < pending) {
            // Let go of the old list first: the peak holds one list, not two.
            std::vector<uint16_t>().swap(order_);
            order_.reserve(pending);
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    for (uint32_t position = 0; position < entries.size(); ++position)
        if (entries[position] != 0) order_.push_back(static_cast<uint16_t>(position));
    // By number, then position: both in one key, so that a comparison is a
    // single one.
    const uint32_t* numbers = entries.data();
    const auto key = [numbers](uint16_t position) {
        return (static_cast<uint64_t>(numbers[position]) << 16) | position;
    };
    std::sort(order_.begin(), order_.end(), [&key](uint16_t a, uint16_t b) { return key(a) < key(b); });
    built_ = true;
}

std::size_t CBundleOrder::FirstLiveInOrder() {
    while (orderStart_ < OrderSize() && index_[OrderAt(orderStart_)] == 0) ++orderStart_;
    return orderStart_;
}

uint32_t CBundleOrder::AdjacentRun(std::size_t k, uint32_t maxSlots) const {
    const uint32_t first = OrderAt(k);
    uint32_t run = 1;
    for (std::size_t j = k + 1; j < OrderSize() && run < maxSlots; ++j) {
        const uint32_t position = OrderAt(j);
        if (index_[position] == 0) continue;
        if (position != first + run) break;
        ++run;
    }
    return run;
}

CBundleOrder::Finder::Finder(CBundleOrder& order)
    : order_(order), walk_(order.EnsureOrder() ? order.FirstLiveInOrder() : 0) {}

bool CBundleOrder::Finder::Find(uint32_t number, uint32_t& position) {
    const CLogIndex& index = order_.index_;
    if (!order_.Stands()) {
        for (position = 0; position < index.Size(); ++position)
            if (index[position] == number) return true;
        return false;
    }
    if (number < previous_) walk_ = order_.FirstLiveInOrder();
    previous_ = number;
    for (; walk_ < order_.OrderSize(); ++walk_) {
        const uint32_t held = index[order_.OrderAt(walk_)];
        if (held != 0 && held >= number) break;
    }
    if (walk_ == order_.OrderSize() || index[order_.OrderAt(walk_)] != number) return false;
    position = order_.OrderAt(walk_);
    return true;
}

}  // namespace Tracking
