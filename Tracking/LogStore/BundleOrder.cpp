#include "LogStore/BundleOrder.h"

#include <algorithm>
#include <new>

namespace Tracking {

namespace {

// By number, then position: both in one key, so that a comparison is a
// single one.
void SortByKey(std::vector<uint16_t>& positions, const std::vector<uint32_t>& entries) {
    const uint32_t* numbers = entries.data();
    const auto key = [numbers](uint16_t position) {
        return (static_cast<uint64_t>(numbers[position]) << 16) | position;
    };
    std::sort(positions.begin(), positions.end(), [&key](uint16_t a, uint16_t b) { return key(a) < key(b); });
}

}  // namespace

bool CBundleOrder::EnsureOrder() {
    if (!Stands() && !CarryOver()) BuildOrder();
    return Stands();
}

void CBundleOrder::BuildOrder() {
    built_ = false;
    builtFor_ = index_.Generation();
    changesSeen_ = index_.Changes().size();
    rotated_ = false;
    orderStart_ = 0;
    orderEnd_ = index_.Size();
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
    SortByKey(order_, entries);
    orderEnd_ = order_.size();
    built_ = true;
}

bool CBundleOrder::IsFresh(uint32_t position) const {
    return std::binary_search(fresh_.begin(), fresh_.end(), static_cast<uint16_t>(position));
}

bool CBundleOrder::CarryOver() {
    const std::vector<uint16_t>& changes = index_.Changes();
    if (!built_ || builtFor_ < index_.ChangesFrom() || changesSeen_ > changes.size()) return false;
    // The entries set since that are pending now, each once; one set and
    // freed again is passed over like any freed entry.
    try {
        fresh_.assign(changes.begin() + static_cast<std::ptrdiff_t>(changesSeen_), changes.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::sort(fresh_.begin(), fresh_.end());
    fresh_.erase(std::unique(fresh_.begin(), fresh_.end()), fresh_.end());
    fresh_.erase(std::remove_if(fresh_.begin(), fresh_.end(), [this](uint16_t p) { return index_[p] == 0; }),
                 fresh_.end());
    bool carried = true;
    if (!fresh_.empty()) {
        // The last and the first entry of the order that are pending and
        // were not set since: the order as it stands runs from one to the
        // other, and every entry set since must follow the last.
        bool haveTail = false;
        uint32_t tail = 0;
        uint32_t head = 0;
        const std::size_t start = std::min(orderStart_, orderEnd_);
        for (std::size_t k = orderEnd_; k-- > start;) {
            const uint32_t position = OrderAt(k);
            if (index_[position] != 0 && !IsFresh(position)) {
                haveTail = true;
                tail = position;
                orderEnd_ = k + 1;
                break;
            }
        }
        for (std::size_t k = start; haveTail && k < orderEnd_; ++k) {
            const uint32_t position = OrderAt(k);
            if (index_[position] != 0 && !IsFresh(position)) {
                head = position;
                orderStart_ = k;
                break;
            }
        }
        if (haveTail) {
            const uint32_t tailNumber = index_[tail];
            for (uint16_t position : fresh_)
                if (index_[position] <= tailNumber) carried = false;
        }
        if (carried) carried = rotated_ ? CarryRotated(haveTail, tail, head) : CarryList();
    }
    fresh_.clear();
    if (!carried) return false;
    builtFor_ = index_.Generation();
    changesSeen_ = changes.size();
    return true;
}

bool CBundleOrder::CarryRotated(bool haveTail, uint32_t tail, uint32_t head) {
    // Read from head on, wrapping, the entries that were pending rise up to
    // tail; the ones set since must lie behind it, before head comes round
    // again, and rise on in that order. The order then starts at head.
    SortByKey(fresh_, index_.Entries());
    const uint32_t size = static_cast<uint32_t>(index_.Size());
    const uint32_t start = haveTail ? head : fresh_.front();
    const auto offset = [start, size](uint32_t position) {
        return position >= start ? position - start : position + size - start;
    };
    bool any = haveTail;
    uint32_t previousOffset = haveTail ? offset(tail) : 0;
    uint32_t previousNumber = haveTail ? index_[tail] : 0;
    for (uint16_t position : fresh_) {
        const uint32_t at = offset(position);
        const uint32_t number = index_[position];
        if (any && (at <= previousOffset || number <= previousNumber)) return false;
        any = true;
        previousOffset = at;
        previousNumber = number;
    }
    rotation_ = start;
    orderStart_ = 0;
    orderEnd_ = static_cast<std::size_t>(previousOffset) + 1;
    return true;
}

bool CBundleOrder::CarryList() {
    // The entries set since leave their old places and follow the others,
    // in their own order; freed ones go for good.
    order_.erase(std::remove_if(order_.begin(), order_.end(),
                                [this](uint16_t p) { return index_[p] == 0 || IsFresh(p); }),
                 order_.end());
    SortByKey(fresh_, index_.Entries());
    try {
        order_.insert(order_.end(), fresh_.begin(), fresh_.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    orderStart_ = 0;
    orderEnd_ = order_.size();
    return true;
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
