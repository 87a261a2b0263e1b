// A connection's streams: opening, writing, reading, resets and the credit a peer's stream
// holds.

#include "kiv/net/quic/conn_internal.hpp"

namespace kiv::net::quic {
// Gives a connection's owner its streams, each a state record found by id. Writing and finishing
// only queue work and mark the stream ready; the packets leave in a later write of the connection.
// Reading takes received chunks off the stream's queue and returns their credit to the peer, for
// the stream and for the connection. Unknown ids are tolerated throughout, since a stream can be
// forgotten while its owner still holds the id. Releasing ends both directions and lets the record
// go.
std::expected<std::int64_t, Conn::OpenError> Conn::open_bidi() {
  auto& d = *impl_;
  if (d.closing_or_worse()) return std::unexpected(OpenError::Closed);
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(d.conn, &id, nullptr);
  // Kept apart from the other failures because it can pass: the peer may grant more streams later.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::unexpected(OpenError::Blocked);
  if (rv != 0) return std::unexpected(OpenError::Closed);
  d.streams.try_emplace(id);
  return id;
}

// Reports nothing: bytes for an unknown or finished stream are dropped, and stream_write_error
// tells why.
void Conn::stream_write(std::int64_t id, Bytes data) {
  auto& d = *impl_;
  StreamState* s = d.find(id);
  if (s == nullptr || data.empty() || s->fin_wanted) return;
  // Counted before the move, which leaves `data` without its size.
  s->tx_end += data.size();
  s->tx.push_back(std::move(data));
  d.mark_ready(id, *s);
}

void Conn::stream_finish(std::int64_t id) {
  auto& d = *impl_;
  StreamState* s = d.find(id);
  if (s == nullptr || s->fin_wanted) return;
  s->fin_wanted = true;
  // Marked ready even with no bytes queued, so that the end of the stream can go out by itself.
  d.mark_ready(id, *s);
}

std::size_t Conn::stream_buffered(std::int64_t id) const {
  const StreamState* s = impl_->find(id);
  // Counts bytes until they are acked, not just sent: after writes of 100 and 50 bytes, with 100
  // acked, it gives 50.
  return s == nullptr ? 0 : static_cast<std::size_t>(s->tx_end - s->tx_acked);
}

std::optional<std::string> Conn::stream_write_error(std::int64_t id) const {
  auto& d = *impl_;
  const StreamState* s = d.find(id);
  // The connection's own reason comes first, as it explains more than the state of one stream.
  if (d.closing_or_worse()) return d.close ? d.close->text() : std::string("connection closed");
  if (s == nullptr) return std::string("stream is gone");
  if (s->tx_reset) return std::string("stream was reset");
  if (s->fin_wanted) return std::string("stream already finished");
  if (s->ng_closed) return std::string("stream is closed");
  return std::nullopt;
}

bool Conn::stream_closed(std::int64_t id) const {
  auto& d = *impl_;
  const StreamState* s = d.find(id);
  return s == nullptr || s->ng_closed || d.closing_or_worse();
}

bool Conn::has_unsent() const {
  const auto& d = *impl_;
  if (d.closing_or_worse()) return false;
  return std::any_of(d.send_ready.begin(), d.send_ready.end(), [&](std::int64_t id) {
    // Looked up again because an id in the ready list may belong to a stream already forgotten.
    const StreamState* s = d.find(id);
    return s != nullptr && !s->ng_closed && !s->tx_reset && s->has_unsent();
  });
}

bool Conn::stream_readable(std::int64_t id) const {
  auto& d = *impl_;
  const StreamState* s = d.find(id);
  // True for whatever stream_read would answer with more than an empty chunk, errors and the end
  // included; otherwise a reader waiting on a vanished stream would never wake.
  if (s == nullptr) return true;
  return s->rx_bytes > 0 || s->rx_fin || s->rx_reset || d.closing_or_worse();
}

// Buffered bytes go out before a reset, an end or a closed connection is reported, so nothing
// received is lost to them. A call draws on one buffer at most, and an empty chunk without the end
// mark means nothing has arrived yet.
std::expected<ReadChunk, std::string> Conn::stream_read(std::int64_t id, std::size_t max) {
  auto& d = *impl_;
  StreamState* s = d.find(id);
  if (s == nullptr) return std::unexpected(std::string("stream is gone"));
  if (s->rx_bytes > 0 && max > 0) {
    ReadChunk out;
    Bytes& front = s->rx.front();
    std::size_t avail = front.size() - s->rx_head;
    // An untouched buffer that fits is moved out whole. Otherwise a part is copied and rx_head
    // remembers the place: 10 bytes read with a max of 4 come as 4, 4 and 2, and then the buffer
    // is dropped.
    if (s->rx_head == 0 && avail <= max) {
      s->rx_reserve = std::min(front.size(), kRxChunk);
      out.data = std::move(front);
      s->rx.pop_front();
    } else {
      std::size_t take = std::min(avail, max);
      out.data.assign(front.begin() + static_cast<std::ptrdiff_t>(s->rx_head),
                      front.begin() + static_cast<std::ptrdiff_t>(s->rx_head + take));
      s->rx_head += take;
      if (s->rx_head == front.size()) {
        s->rx_reserve = std::min(front.size(), kRxChunk);
        s->rx.pop_front();
        s->rx_head = 0;
      }
    }
    std::size_t n = out.data.size();
    s->rx_bytes -= n;
    d.rx_consumed += n;
    if (!d.closing_or_worse()) {
      // The stream's credit matters only while ngtcp2 still has the stream, but the connection's
      // is returned regardless: these bytes used up the shared window, which would otherwise stay
      // smaller for every other stream.
      if (!s->ng_closed) ngtcp2_conn_extend_max_stream_offset(d.conn, id, d.credit(s->rx_window, n, kMaxStreamWindow));
      ngtcp2_conn_extend_max_offset(d.conn, d.credit(d.rx_window, n, kMaxConnWindow));
    }
    return out;
  }
  if (s->rx_reset) return std::unexpected(fmt::format("stream reset by peer with code {}", s->rx_reset_code));
  if (s->rx_fin) return ReadChunk{{}, true};
  if (d.closing_or_worse()) return std::unexpected(d.close ? d.close->text() : std::string("connection closed"));
  return ReadChunk{};
}

// Ends the sending side only; bytes already received can still be read.
void Conn::stream_reset(std::int64_t id, std::uint64_t code) {
  auto& d = *impl_;
  StreamState* s = d.find(id);
  if (s == nullptr || d.closing_or_worse() || s->ng_closed) return;
  s->tx_reset = true;
  d.must_write = true;
  ngtcp2_conn_shutdown_stream_write(d.conn, id, code);
}

void Conn::stream_stop_reading(std::int64_t id, std::uint64_t code) {
  auto& d = *impl_;
  StreamState* s = d.find(id);
  if (s == nullptr) return;
  // Unread bytes go in any state, a closed conn's too: nobody will read them.
  if (s->rx_bytes > 0) {
    if (!d.closing_or_worse()) {
      // Only the connection's credit is returned, since this stream wants no more data while the
      // others still share that window.
      ngtcp2_conn_extend_max_offset(d.conn, s->rx_bytes);
      d.must_write = true;
    }
    s->rx.clear();
    s->rx_head = 0;
    s->rx_bytes = 0;
  }
  // The peer is told to stop once at most, and not when its data has already ended.
  if (d.closing_or_worse() || s->ng_closed || s->rx_fin || s->rx_stopped) return;
  s->rx_stopped = true;
  d.must_write = true;
  ngtcp2_conn_shutdown_stream_read(d.conn, id, code);
}

void Conn::stream_release(std::int64_t id) {
  auto& d = *impl_;
  StreamState* s = d.find(id);
  if (s == nullptr) return;
  if (!d.closing_or_worse() && !s->ng_closed) {
    // A stream that was reset has no orderly end left to send, so only the others are finished
    // here.
    if (!s->fin_wanted && !s->tx_reset) stream_finish(id);
    // Only the reading stops: what is queued still goes out. (ngtcp2's stream_stop_sending
    // callback reports this stop of our own, not a peer's STOP_SENDING, so it is not taken.)
    if (!s->rx_fin && !s->rx_reset) stream_stop_reading(id, 0);
  }
  s->released = true;
  d.forget_if_done(id);
  // Goes by id, not through `s`, as the line before may already have erased the record. On a
  // closing connection the stream will not finish in the normal way, so it is dropped now.
  if (d.closing_or_worse()) d.streams.erase(id);
}

void Conn::stream_settle_credit(std::int64_t id, bool give_back) {
  if (StreamState* s = impl_->find(id)) impl_->settle_credit(id, *s, give_back);
}

}  // namespace kiv::net::quic
