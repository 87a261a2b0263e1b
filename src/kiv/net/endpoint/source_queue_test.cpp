#include "kiv/net/endpoint/source_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kiv::net::detail {
namespace {

using Queue = SourceQueue<std::string, 3>;

// Pushes "<source><n>" items in order; pops everything.
std::vector<std::string> run(Queue& q, const std::vector<std::pair<std::string, int>>& pushes) {
  for (const auto& [source, n] : pushes) q.push(source, source + std::to_string(n));
  std::vector<std::string> out;
  while (auto v = q.pop()) out.push_back(std::move(*v));
  return out;
}

// What a crowd of sources can push out, and the order in which the sources take their turns.
TEST(SourceQueue, KeepsAFewPerSourceDropsFromTheLargestAndTakesTurns) {
  struct Row {
    const char* what;
    std::size_t cap;
    std::vector<std::pair<std::string, int>> pushes;
    std::vector<std::string> popped;
  };
  const std::vector<Row> rows = {
      {"one source past its share lets its own oldest go", 10, {{"a", 1}, {"a", 2}, {"a", 3}, {"a", 4}, {"a", 5}},
       {"a3", "a4", "a5"}},
      {"turns go round the sources, each its oldest first", 10,
       {{"a", 1}, {"a", 2}, {"b", 1}, {"a", 3}, {"c", 1}, {"b", 2}},
       {"a1", "b1", "c1", "a2", "b2", "a3"}},
      {"a full queue drops from the source that holds the most, not the newcomer's one", 5,
       {{"a", 1}, {"a", 2}, {"a", 3}, {"b", 1}, {"c", 1}, {"d", 1}, {"b", 2}, {"e", 1}},
       {"a3", "b2", "c1", "d1", "e1"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Queue q(r.cap);
    EXPECT_EQ(run(q, r.pushes), r.popped);
    EXPECT_TRUE(q.empty());
  }
}

// A source whose items have all gone is forgotten, and comes back at the end of the turns.
TEST(SourceQueue, ASourceThatEmptiedComesBackLast) {
  Queue q(10);
  q.push("a", "a1");
  q.push("b", "b1");
  EXPECT_EQ(q.pop(), "a1");
  q.push("a", "a2");
  q.push("c", "c1");
  EXPECT_EQ(run(q, {}), (std::vector<std::string>{"b1", "a2", "c1"}));
  q.push("a", "a3");
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.pop());
}

}  // namespace
}  // namespace kiv::net::detail
