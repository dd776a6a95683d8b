#include "server/repository/DigestTable.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>

namespace tavmesh::server {
namespace {

// What the table holds as a multimap would: every value under its digest, each found, none lost
// when others are erased around it. Digests from a small range share values, meet 0 (a free slot's
// mark) and fill runs of slots that wrap past the table's end, where an erase must move the run back.
TEST(DigestTable, HoldsWhatAMultimapHoldsThroughInsertsAndErases) {
    for (const std::size_t digests : {std::size_t(3), std::size_t(40), std::size_t(1) << 40}) {
        SCOPED_TRACE(digests);
        std::mt19937_64 random(7);
        DigestTable<int> table;
        std::multimap<std::size_t, int> held;
        const auto check = [&] {
            ASSERT_EQ(table.size(), qsizetype(held.size()));
            for (const auto& [digest, value] : held) {
                const auto* slot = table.find(digest, [&](int v) { return v == value; });
                ASSERT_NE(slot, nullptr) << digest << " " << value;
                EXPECT_EQ(slot->value, value);
            }
        };
        int next = 0;
        for (int step = 0; step < 4000; ++step) {
            const std::size_t digest = random() % digests;
            // Grows to a few hundred, then mostly erases.
            const bool erase = !held.empty() && random() % 100 < (step < 2000 ? 30 : 70);
            if (erase) {
                auto victim = held.begin();
                std::advance(victim, random() % held.size());
                auto* slot = table.find(victim->first, [&](int v) { return v == victim->second; });
                ASSERT_NE(slot, nullptr);
                table.erase(slot);
                held.erase(victim);
            } else {
                table.insert(digest, next);
                held.emplace(digest, next++);
            }
            if (step % 97 == 0) {
                check();
            }
        }
        check();
        EXPECT_EQ(table.find(digests + 5, [](int) { return true; }), nullptr) << "a digest never filed";
    }
}

// Values that own something move with their slots and are released when erased.
TEST(DigestTable, MovesAndReleasesOwnedValues) {
    DigestTable<std::shared_ptr<int>> table;
    std::vector<std::weak_ptr<int>> watched;
    for (int i = 0; i < 100; ++i) {
        auto value = std::make_shared<int>(i);
        watched.push_back(value);
        table.insert(std::size_t(i % 7), std::move(value));
    }
    for (int i = 0; i < 100; i += 2) {
        table.erase(table.find(std::size_t(i % 7), [&](const std::shared_ptr<int>& v) { return *v == i; }));
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(watched[i].expired(), i % 2 == 0) << i;
    }
    const DigestTable<std::shared_ptr<int>> copy = table;
    EXPECT_EQ(*copy.find(3, [](const std::shared_ptr<int>& v) { return *v == 3; })->value, 3);
}

} // namespace
} // namespace tavmesh::server
