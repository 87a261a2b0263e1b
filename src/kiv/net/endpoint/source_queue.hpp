#pragma once
// Items kept back by their source address, for a later turn: at most PerSource from one source
// and `cap` in all, handed out round-robin over the sources. A crowd of sources that keeps the
// queue full cannot push out the one item of a source that sent only that, and its turn comes
// within one round of the sources. Every operation is constant time, whatever the queue holds.
#include <array>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kiv::net::detail {

template <class T, std::size_t PerSource>
class SourceQueue {
 public:
  explicit SourceQueue(std::size_t cap) : cap_(cap) {}

  // Keeps `v` as the newest of `source`. A source that holds its share lets its own oldest go;
  // a full queue lets go the oldest of the source that holds the most.
  void push(const std::string& source, T v) {
    auto it = sources_.find(source);
    if (it != sources_.end() && it->second.count == PerSource) {
      Source& s = it->second;
      s.items[s.head] = std::move(v);  // the oldest's slot becomes the newest's
      s.head = (s.head + 1) % PerSource;
      return;
    }
    if (size_ >= cap_) {
      drop_from_largest();
      it = sources_.find(source);
    }
    if (it == sources_.end()) {
      it = sources_.try_emplace(source).first;
      Source& s = it->second;
      s.key = &it->first;
      s.turn = turns_.insert(turns_.end(), &s);
    } else {
      unlist(it->second);
    }
    Source& s = it->second;
    s.items[(s.head + s.count) % PerSource] = std::move(v);
    ++s.count;
    ++size_;
    enlist(s);
  }

  // The oldest item of the source whose turn it is; none when empty.
  std::optional<T> pop() {
    if (turns_.empty()) return std::nullopt;
    Source& s = *turns_.front();
    const bool stays = s.count > 1;  // a source whose last item goes is freed with it
    T out = take_oldest(s);
    if (stays) turns_.splice(turns_.end(), turns_, s.turn);
    return out;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void clear() {
    sources_.clear();
    turns_.clear();
    for (auto& b : by_count_) b.clear();
    size_ = 0;
  }

 private:
  struct Source {
    const std::string* key = nullptr;
    std::array<T, PerSource> items{};  // a ring: count of them from head on
    std::size_t head = 0;
    std::size_t count = 0;
    typename std::list<Source*>::iterator turn;      // in turns_
    typename std::list<Source*>::iterator in_count;  // in by_count_[count]
  };

  void enlist(Source& s) { s.in_count = by_count_[s.count].insert(by_count_[s.count].end(), &s); }
  void unlist(Source& s) { by_count_[s.count].erase(s.in_count); }

  // Takes `s`'s oldest; a source left with none is forgotten (`s` with it).
  T take_oldest(Source& s) {
    unlist(s);
    T out = std::move(s.items[s.head]);
    s.head = (s.head + 1) % PerSource;
    --s.count;
    --size_;
    if (s.count > 0) {
      enlist(s);
    } else {
      turns_.erase(s.turn);
      sources_.erase(sources_.find(*s.key));
    }
    return out;
  }

  void drop_from_largest() {
    for (std::size_t c = PerSource; c > 0; --c) {
      if (!by_count_[c].empty()) {
        (void)take_oldest(*by_count_[c].front());
        return;
      }
    }
  }

  std::size_t cap_;
  std::size_t size_ = 0;
  std::unordered_map<std::string, Source> sources_;
  std::list<Source*> turns_;  // every source that holds an item, the next in turn first
  std::array<std::list<Source*>, PerSource + 1> by_count_;  // the sources by how many they hold
};

}  // namespace kiv::net::detail
