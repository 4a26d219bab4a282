// The one owner template: what it gives back, when, and what close() says.
#include "Platform/UniqueResource.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Resources are small numbers, 0 is none; closing a negative one fails.
// Every close is recorded, so a double or a missed one shows.
std::vector<int> closed;

struct CountedTraits {
    using Type = int;
    static int Invalid() { return 0; }
    static bool IsValid(int value) { return value != 0; }
    static bool Close(int value) {
        closed.push_back(value);
        return value > 0;
    }
};
using Owner = Platform::UniqueResource<CountedTraits>;

class PlatformUniqueResource : public ::testing::Test {
protected:
    void SetUp() override { closed.clear(); }
};

TEST_F(PlatformUniqueResource, GivesBackEachResourceOnceWhateverHappensToTheOwner) {
    struct Step {
        const char* name;
        void (*run)();
        std::vector<int> expected;  // closes, in order
    } steps[] = {
        {"goes out of scope", [] { Owner owner(1); }, {1}},
        {"holds none", [] { Owner owner; }, {}},
        {"released", [] { Owner owner(1); EXPECT_EQ(1, owner.release()); EXPECT_FALSE(owner); }, {}},
        {"reset to another", [] { Owner owner(1); owner.reset(2); EXPECT_EQ(2, owner.get()); }, {1, 2}},
        {"reset to the same", [] { Owner owner(1); owner.reset(1); }, {1}},
        {"moved from", [] { Owner from(1); Owner to(std::move(from)); EXPECT_FALSE(from); EXPECT_EQ(1, to.get()); }, {1}},
        {"moved over one it held",
         [] { Owner from(1); Owner to(2); to = std::move(from); EXPECT_EQ(1, to.get()); }, {2, 1}},
        {"moved onto itself", [] { Owner owner(1); Owner& same = owner; owner = std::move(same); EXPECT_EQ(1, owner.get()); }, {1}},
        {"asked for its slot", [] { Owner owner(1); *owner.Receive() = 3; EXPECT_EQ(3, owner.get()); }, {1, 3}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        closed.clear();
        step.run();
        EXPECT_EQ(step.expected, closed);
    }
}

TEST_F(PlatformUniqueResource, CloseSaysWhetherGivingBackWorkedAndHappensOnce) {
    Owner good(1);
    EXPECT_TRUE(good.close());
    EXPECT_FALSE(good);
    EXPECT_TRUE(good.close());  // nothing held is no error
    Owner bad(-1);
    EXPECT_FALSE(bad.close());
    EXPECT_FALSE(bad);
    EXPECT_EQ(std::vector<int>({1, -1}), closed);
}

}  // namespace
