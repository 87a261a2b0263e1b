#pragma once
// Room for the raw bytes of large texts held before they are read: a frame body past its
// reader's buffer, an attach line that has not ended yet. The trees built from texts have a
// budget of their own (json.hpp), taken only while a text is parsed; together the two bound what
// a crowd of large texts can make the process hold. A holder of room may go on to take a tree's
// share, never the other way round, so the two budgets never wait on each other in a cycle.
//
// Room is taken before the bytes are: a reader that has to wait leaves them in its socket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::json {

// The room the process's held texts may take at once; the largest text one frame or line can
// carry always fits alone.
inline constexpr std::size_t kHeldTextBudget = std::size_t{96} << 20;
inline constexpr std::size_t kMaxHeldText = std::size_t{16} << 20;
// What the texts of one origin (one peer's streams) may hold at once, so that one peer with many
// streams leaves room for the others. Local clients' frames have no origin and no share: a
// connection holds one frame's room at most.
inline constexpr std::size_t kHeldTextOriginShare = std::size_t{32} << 20;
static_assert(kMaxHeldText <= kHeldTextOriginShare && kHeldTextOriginShare <= kHeldTextBudget);

// Room a text holds in the budget; given back when dropped. Waiters are served first come,
// first served among those whose origin has room left, so a large text is not passed over for
// ever by smaller ones, and an origin at its share holds up nobody else. Holders that grow come
// before texts that are yet to start, and the oldest holder (of all, and of its origin) grows
// without waiting: growing holders never wait on each other for ever, and the budget (or a
// share) is passed by one text's room at most.
class HeldRoom {
 public:
  HeldRoom() = default;
  // Waits until `size` bytes (at most kMaxHeldText) fit, and takes them.
  explicit HeldRoom(std::size_t size, std::string_view origin = {});
  HeldRoom(HeldRoom&& other) noexcept;
  HeldRoom& operator=(HeldRoom&& other) noexcept;
  ~HeldRoom() { release(); }

  // Grows the room to `size` (at most kMaxHeldText), waiting for it; an empty one takes it.
  void grow(std::size_t size);
  void release();

  std::size_t size() const { return size_; }
  bool held() const { return size_ != 0; }
  // Whether the last take or growth had to wait.
  bool waited() const { return waited_; }

 private:
  std::size_t size_ = 0;
  std::uint64_t ticket_ = 0;  // the order of the first grant: lower is older
  bool waited_ = false;
  std::string origin_;
};

// The room all held texts take now, and the takes and growths waiting for theirs.
std::size_t held_room_in_use();
std::size_t held_room_waiting();

}  // namespace kiv::json
