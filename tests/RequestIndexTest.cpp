// SPDX-License-Identifier: Apache-2.0
// The id index of the waiting-request table against the plain scan it replaces: after any mix of
// registrations and withdrawals (long enough to wear the hash table's removal marks out many
// times over) it finds exactly the slot the scan in slot order would find.
#include "engine/RequestIndex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

constexpr int kSlots = 100;
constexpr int kIdLen = 256;
using Index = qvengine::RequestIndex<kSlots, kIdLen>;

struct Table {
    char ids[kSlots][kIdLen] = {};
    bool used[kSlots] = {};
    Index index{ids};

    int scan(const std::string &id) const {
        for (int s = 0; s < kSlots; ++s)
            if (used[s] && id == ids[s]) return s;
        return -1;
    }
    int add(const std::string &id) {
        const int s = index.lowestFree();
        if (s < 0) return -1;
        std::snprintf(ids[s], kIdLen, "%s", id.c_str());
        used[s] = true;
        index.insert(ids[s], s);
        return s;
    }
    void remove(int s) {
        index.erase(ids[s], s);
        used[s] = false;
    }
    int find(const std::string &id) const {
        return index.find(id.c_str(), const_cast<char(*)[kIdLen]>(ids), [this](int s) { return used[s]; });
    }
};

TEST(RequestIndex, FindsWhatTheScanInSlotOrderFinds) {
    Table t;
    std::mt19937 rng(7);
    for (int step = 0; step < 200000; ++step) {
        // Few distinct ids, so that equal ids in several slots and long probe chains occur.
        const std::string id = std::to_string(rng() % 150);
        if (rng() % 2 == 0) {
            const int s = t.add(id);
            if (s < 0) {
                for (int u = 0; u < kSlots; ++u)
                    ASSERT_TRUE(t.used[u]) << "refused with slot " << u << " free";
            }
        } else {
            const int s = t.scan(id);
            ASSERT_EQ(t.find(id), s) << "step " << step << " id " << id;
            if (s >= 0) t.remove(s);
        }
    }
    for (int i = 0; i < 150; ++i) EXPECT_EQ(t.find(std::to_string(i)), t.scan(std::to_string(i)));
    EXPECT_EQ(t.find("never registered"), -1);
    EXPECT_EQ(t.index.find(nullptr, t.ids, [](int) { return true; }), -1);
}

TEST(RequestIndex, LowestFreeSlotIsTakenFirst) {
    Table t;
    for (int i = 0; i < kSlots; ++i) ASSERT_EQ(t.add("r" + std::to_string(i)), i);
    EXPECT_EQ(t.add("overflow"), -1);
    t.remove(42);
    t.remove(7);
    EXPECT_EQ(t.add("again"), 7);
    EXPECT_EQ(t.add("again"), 42);
    EXPECT_EQ(t.find("again"), 7) << "of two equal ids the lower slot answers";
}

}  // namespace
