#include "informer/keyed_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quarnctl::informer {
namespace {

struct Change {
  std::string state;
  bool deleted = false;
};

std::vector<std::pair<std::string, bool>> drain(KeyedQueue<Change>& queue) {
  std::vector<std::pair<std::string, bool>> out;
  while (auto c = queue.tryReceive()) out.emplace_back(c->state, c->deleted);
  return out;
}

// A burst larger than any fixed capacity, every object changing twice (the
// second time like a resync): nothing is dropped, and each object's latest
// state is what comes out, once, in the order the objects first changed.
TEST(KeyedQueue, BurstKeepsTheLatestStateOfEveryObject) {
  constexpr int kObjects = 20000;
  KeyedQueue<Change> queue;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kObjects; ++i) {
      queue.push("Kustomization/x/k" + std::to_string(i), {std::to_string(i) + (round ? " Ready" : " Progressing")});
    }
  }
  EXPECT_EQ(queue.size(), size_t(kObjects));
  auto out = drain(queue);
  ASSERT_EQ(out.size(), size_t(kObjects));
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(out[i].first, std::to_string(i) + " Ready");
}

TEST(KeyedQueue, DeletionsSupersedeUpdatesAndStayApartFromARecreation) {
  struct Case {
    const char* name;
    std::vector<Change> pushed;
    std::vector<std::pair<std::string, bool>> want;
  } cases[] = {
      {"update then delete", {{"a1"}, {"a2", true}}, {{"a2", true}}},
      {"delete then recreate", {{"a1", true}, {"a2"}, {"a3"}}, {{"a1", true}, {"a3", false}}},
      {"recreated then deleted again", {{"a1", true}, {"a2"}, {"a3", true}}, {{"a1", true}, {"a3", true}}},
  };
  for (const auto& c : cases) {
    KeyedQueue<Change> queue;
    queue.push("GitRepository/x/other", {"o1"});
    for (const auto& change : c.pushed) queue.push("Kustomization/x/a", change);
    auto out = drain(queue);
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(out.front().first, "o1") << c.name;
    out.erase(out.begin());
    EXPECT_EQ(out, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarnctl::informer
