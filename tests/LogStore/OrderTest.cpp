// The order in which bundles go out, drained chunk by chunk and compared with
// the rule written out plainly: among the entries that are not 0 the smallest
// number above the last one taken, the first in index order among equals; an
// acknowledgement frees the first entry of each number it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "LogStoreTestSupport.h"

namespace {

using namespace LogStoreTest;
using Tracking::CLogIO;

constexpr uint16_t kSlotSize = 1024;
constexpr std::size_t kPayloadLength = 900;  // 940 of 1024 bytes: runs of slots span the read window
constexpr uint32_t kFrameSize = 52 + kPayloadLength;
constexpr uint64_t kIndexOffset = 32;

std::optional<uint32_t> ReferenceNext(const std::vector<uint32_t>& index, uint32_t last) {
    std::optional<uint32_t> best;
    for (uint32_t position = 0; position < index.size(); ++position)
        if (index[position] > last && (!best || index[position] < index[*best])) best = position;
    return best;
}

// The positions a chunk of at most frames frames takes; a number that the
// cookie's 1023 characters cannot hold ends it too.
std::vector<uint32_t> ReferenceChunk(const std::vector<uint32_t>& index, std::size_t frames) {
    std::vector<uint32_t> positions;
    std::size_t cookieLength = 0;
    uint32_t last = 0;
    while (positions.size() < frames) {
        const std::optional<uint32_t> next = ReferenceNext(index, last);
        if (!next) break;
        const std::size_t item = std::to_string(index[*next]).size() + (positions.empty() ? 0 : 1);
        if (cookieLength + item > 1023) break;
        cookieLength += item;
        positions.push_back(*next);
        last = index[*next];
    }
    return positions;
}

void ReferenceAcknowledge(std::vector<uint32_t>& index, const std::vector<uint32_t>& numbers) {
    for (uint32_t number : numbers) {
        auto found = std::find(index.begin(), index.end(), number);
        if (found != index.end()) *found = 0;
    }
}

int32_t CountPending(const std::vector<uint32_t>& index) {
    return static_cast<int32_t>(std::count_if(index.begin(), index.end(), [](uint32_t n) { return n != 0; }));
}

// A log of slots written by the writer with bundles of kPayloadLength bytes,
// each payload telling which bundle the writer put there.
class OrderedLog {
public:
    explicit OrderedLog(uint32_t slots) : slots_(slots) { log_.Create(kSlotSize, slots); }

    // Adds bundles and notes which slot each went to.
    void Add(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const std::vector<uint32_t> before = log_.Snapshot().index;
            const uint32_t number = log_.Add(Payload(next_, kPayloadLength));
            ASSERT_NE(0u, number);
            const std::vector<uint32_t> after = log_.Snapshot().index;
            for (uint32_t position = 0; position < slots_; ++position)
                if (after[position] != before[position]) written_[position] = next_;
            ++next_;
        }
    }

    // Puts other numbers into the index, as only a hand-made file would
    // hold them; the change counter moves, as with any change of the index.
    void SetIndex(const std::vector<uint32_t>& index) {
        ASSERT_EQ(slots_, index.size());
        Bytes bytes = log_.FileBytes();
        // Each slot records the number its entry names, as a writer leaves it.
        const uint64_t dataOffset = kIndexOffset + 4 * static_cast<uint64_t>(slots_);
        for (uint32_t position = 0; position < slots_; ++position) {
            Tracking::EncodeFixed32(bytes.data() + kIndexOffset + 4 * position, index[position]);
            const uint64_t slot = dataOffset + static_cast<uint64_t>(kSlotSize) * position;
            if (index[position] != 0 && slot + 4 <= bytes.size())
                Tracking::EncodeFixed32(bytes.data() + slot, index[position]);
        }
        RaiseChangeCounter(bytes);
        log_.SetFileBytes(bytes);
    }

    std::vector<uint32_t> Index() const { return log_.Snapshot().index; }
    Bytes PayloadAt(uint32_t position) const { return Payload(written_.at(position), kPayloadLength); }
    LogFixture& Fixture() { return log_; }

private:
    LogFixture log_;
    uint32_t slots_;
    uint32_t next_ = 1;
    std::map<uint32_t, uint32_t> written_;  // slot -> payload seed
};

// Drains the log through one store, chunk by chunk, each chunk and each
// acknowledgement checked against the reference. between runs after every
// acknowledgement (the application adding bundles meanwhile).
void DrainAgainstReference(OrderedLog& log, std::size_t framesPerChunk, const std::string& name,
                           const std::function<void()>& between = nullptr) {
    CLogIO store;
    log.Fixture().ClearKeyPending(store);
    std::vector<uint32_t> reference = log.Index();
    for (int chunkNumber = 0;; ++chunkNumber) {
        SCOPED_TRACE(name + ", chunk " + std::to_string(chunkNumber));
        ASSERT_LT(chunkNumber, 2000) << "the drain does not end";
        ASSERT_EQ(CountPending(reference), store.GetPendingCount());
        const std::vector<uint32_t> positions = ReferenceChunk(reference, framesPerChunk);
        Chunk chunk = TakeChunk(store, static_cast<uint32_t>(framesPerChunk * kFrameSize));
        if (positions.empty()) {
            EXPECT_EQ(nullptr, chunk.cookie);
            EXPECT_EQ(0u, chunk.length);
            return;
        }
        ASSERT_EQ(positions.size(), chunk.frames.size());
        std::vector<uint32_t> numbers;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            numbers.push_back(reference[positions[i]]);
            EXPECT_EQ(reference[positions[i]], chunk.frames[i].number) << "frame " << i;
            // The payload tells the slot: among equal numbers, the first in index order.
            EXPECT_EQ(log.PayloadAt(positions[i]), chunk.frames[i].payload) << "frame " << i;
        }
        EXPECT_EQ(JoinNumbers(chunk.frames), chunk.cookieText);
        store.AcknowledgeUpload(chunk.cookie);
        ReferenceAcknowledge(reference, numbers);
        ASSERT_EQ(reference, log.Index());
        ASSERT_EQ(reference, store.Index());
        if (between) {
            between();
            reference = log.Index();
        }
    }
}

struct ShapeCase {
    const char* name;
    uint32_t slots;
    uint32_t bundles;  // written in order; more than the slots wraps around
    // Rewrites the index (numbers, zeros) the writer left; none keeps it.
    std::function<std::vector<uint32_t>(std::vector<uint32_t>, std::mt19937&)> reshape;
};

std::vector<uint32_t> Shuffled(std::vector<uint32_t> index, std::mt19937& random) {
    std::shuffle(index.begin(), index.end(), random);
    return index;
}

std::vector<uint32_t> Thinned(std::vector<uint32_t> index, std::mt19937& random) {
    for (uint32_t& number : index)
        if (random() % 3 != 0) number = 0;
    return index;
}

std::vector<ShapeCase> ShapeCases() {
    return {
        {"in writer order", 300, 300, nullptr},
        {"partly filled", 300, 170, nullptr},
        // Slots 0..72 hold 301..373, slots 73..299 hold 74..300.
        {"wrapped around", 300, 373, nullptr},
        {"wrapped around more than once", 300, 777, nullptr},
        {"shuffled", 300, 300, Shuffled},
        {"sparse", 300, 300, Thinned},
        {"sparse and wrapped around", 300, 500, Thinned},
        {"sparse and shuffled", 300, 300,
         [](std::vector<uint32_t> index, std::mt19937& random) { return Thinned(Shuffled(index, random), random); }},
        {"equal numbers scattered",
         300, 300,
         [](std::vector<uint32_t> index, std::mt19937& random) {
             for (uint32_t& number : index) number = random() % 4 == 0 ? 0 : 1 + random() % 40;
             return index;
         }},
        {"falling numbers", 300, 300,
         [](std::vector<uint32_t> index, std::mt19937&) {
             std::reverse(index.begin(), index.end());
             return index;
         }},
        // One step down, but the last number is above the first: no rotation
        // of a rising run.
        {"rising with one number out of place", 300, 300,
         [](std::vector<uint32_t> index, std::mt19937&) {
             std::swap(index[100], index[101]);
             return index;
         }},
        {"wrapped around with the last number equal to the first", 300, 400,
         [](std::vector<uint32_t> index, std::mt19937&) {
             index[299] = index[0];
             return index;
         }},
        {"numbers near the top of their range", 300, 300,
         [](std::vector<uint32_t> index, std::mt19937&) {
             for (uint32_t& number : index) number += 0xFFFFFE00u;
             return index;
         }},
    };
}

// Writes the case's bundles into log, of the case's slots, and reshapes them.
void WriteShape(OrderedLog& log, const ShapeCase& c) {
    log.Add(c.bundles);
    if (c.reshape) {
        std::mt19937 random(12345);
        log.SetIndex(c.reshape(log.Index(), random));
    }
}

TEST(LogStoreBundleOrder, DrainsEveryShapeOfIndexAsTheRuleSays) {
    for (const ShapeCase& c : ShapeCases()) {
        for (std::size_t frames : {std::size_t{7}, std::size_t{100}}) {
            OrderedLog log(c.slots);
            WriteShape(log, c);
            DrainAgainstReference(log, frames, std::string(c.name) + ", " + std::to_string(frames) + " frames a chunk");
        }
    }
}

TEST(LogStoreBundleOrder, EveryShapeKeepsItsOrderWhileTheWriterAddsAfterEachChunk) {
    // The store learns of each add from the entries that changed, not from a
    // whole new read: the new bundles must fall in behind the ones pending in
    // every shape, wherever the writer puts them (freed slots at the head of
    // the order, slots behind the last bundle, over the oldest of a full
    // log), and where the writer's numbers run below the ones the index holds.
    for (const ShapeCase& c : ShapeCases()) {
        OrderedLog log(c.slots);
        WriteShape(log, c);
        std::mt19937 random(777);
        int round = 0;
        DrainAgainstReference(log, 7, std::string(c.name) + ", adding after each chunk", [&] {
            if (round++ < 40) log.Add(1 + random() % 9);
        });
        EXPECT_GT(round, 40) << c.name;
    }
}

TEST(LogStoreBundleOrder, BundlesAddedBetweenChunksTakeTheirPlaceInTheOrder) {
    // The application keeps writing while chunks go out: freed slots are
    // filled again, the log wraps around, and every new index is read anew.
    OrderedLog log(120);
    log.Add(120);
    int round = 0;
    DrainAgainstReference(log, 25, "adding between chunks", [&] {
        if (round++ < 8) log.Add(30);
    });
    EXPECT_GT(round, 8);
}

}  // namespace
