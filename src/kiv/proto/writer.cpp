#include "kiv/proto/writer.hpp"

namespace kiv::proto {

ConnectionWriter::ConnectionWriter(transport::SendHalf half)
    : shutdown_(half.shutdown_handle()) {
  out_ = std::make_unique<transport::SendHalf>(std::move(half));
}

ConnectionWriter::ConnectionWriter(std::unique_ptr<ByteWriter> out) : out_(std::move(out)) {}

IoResult<void> ConnectionWriter::write_event(const Envelope& env) {
  auto frame = codec::encode_frame(env);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return write_encoded(*frame);
}

IoResult<void> ConnectionWriter::write_encoded(const codec::EncodedFrame& frame) {
  std::lock_guard lock(mu_);
  if (broken_) {
    return std::unexpected(IoError{IoErrorKind::BrokenPipe, "connection writer failed earlier"});
  }
  auto r = codec::write_encoded(*out_, frame);
  if (!r) broken_ = true;
  return r;
}

}  // namespace kiv::proto
