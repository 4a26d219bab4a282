#pragma once
// The order in which the pending bundles of one index go out: by bundle
// number and, among equal numbers, by position. Freed entries stay in it
// where they stood (index[p] == 0) and are passed over.
//
// Worked out when first needed for a generation of the index (LogIndex.h)
// and kept while that generation lasts: freeing entries leaves the live ones
// in order. A log that its writer filled holds rising numbers from some
// position on, going on from slot 0 once it wrapped around: then the order
// is that position and the ones after it, and nothing is kept but where it
// starts. Any other index gets the list of its pending positions, sorted. An
// index has at most 16375 entries (a 16-bit data offset), so a position
// takes 2 bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "LogStore/LogIndex.h"

namespace Tracking {

class CBundleOrder {
public:
    // The order of index, which must outlive it.
    explicit CBundleOrder(const CLogIndex& index) : index_(index) {}
    CBundleOrder(const CBundleOrder&) = delete;
    CBundleOrder& operator=(const CBundleOrder&) = delete;

    // Works the order out for the index as it is now, unless it stands
    // already; false when the memory for it is lacking. For a new generation
    // whose changes the index lists (LogIndex.h) the order is carried over
    // when the entries set since all come after every other pending one, as
    // a writer's new bundles do; else it is worked out again whole.
    bool EnsureOrder();
    std::size_t OrderSize() const { return rotated_ ? index_.Size() : order_.size(); }
    uint32_t OrderAt(std::size_t k) const {
        if (!rotated_) return order_[k];
        const std::size_t position = rotation_ + k;
        return static_cast<uint32_t>(position < index_.Size() ? position : position - index_.Size());
    }
    // The first entry of the order that may still be pending.
    std::size_t FirstLiveInOrder();
    // How many adjacent slots, from the k-th entry of the order on, are worth
    // one read: those of the next live entries whose positions follow one
    // another, at most maxSlots.
    uint32_t AdjacentRun(std::size_t k, uint32_t maxSlots) const;

    // Finds the entries of rising bundle numbers with one walk along the
    // order (a number below the one before starts the walk again).
    class Finder {
    public:
        explicit Finder(CBundleOrder& order);
        // The first entry in index order that holds number.
        bool Find(uint32_t number, uint32_t& position);

    private:
        CBundleOrder& order_;
        std::size_t walk_ = 0;
        uint32_t previous_ = 0;
    };

private:
    // Whether the order was worked out for the index's current generation.
    bool Stands() const { return built_ && builtFor_ == index_.Generation(); }
    void BuildOrder();
    // Brings the order up to date from the index's list of changes; false
    // when it cannot, and the order is then worked out whole.
    bool CarryOver();
    bool CarryRotated(bool haveTail, uint32_t tail, uint32_t head);
    bool CarryList();
    // Whether position is one of the entries set since the order was worked
    // out (fresh_, in position order).
    bool IsFresh(uint32_t position) const;

    const CLogIndex& index_;
    std::vector<uint16_t> order_;
    bool built_ = false;
    uint64_t builtFor_ = 0;  // the generation of the index it was worked out for
    bool rotated_ = false;   // the order is rotation_, rotation_ + 1, ..., wrapping
    uint32_t rotation_ = 0;
    std::size_t orderStart_ = 0;  // entries before it are all freed
    std::size_t orderEnd_ = 0;    // entries from it on are all freed
    std::size_t changesSeen_ = 0;  // of the index's list, the ones in the order
    std::vector<uint16_t> fresh_;  // pending entries set since, while carrying over
};

}  // namespace Tracking
