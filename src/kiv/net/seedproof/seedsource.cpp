// The seed source a host reads from the subnet store (seedsource.hpp).

#include "kiv/net/seedproof/seedsource.hpp"

#include <mutex>

#include "kiv/net/host/file_stamp.hpp"

#include "kiv/store/attachment.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::net {

namespace {

// Serves the seed list from a cache and rebuilds it only when the stamp of either JSON file
// differs from the one kept with it. The load flag, both stamps and the list change together under
// one mutex, held during the read too, so concurrent callers wait for one reload and each get a
// copy of the list.
class SubnetStoreSeeds final : public SeedSource {
 public:
  explicit SubnetStoreSeeds(std::filesystem::path dir)
      : subnet_file_(dir / "subnet.json"), attachment_file_(dir / "attachment.json") {}

  std::vector<SubnetSeed> current_seeds() override {
    // Stamped before reading: a file replaced in between leaves the older stamp stored, so the
    // next call reads again. Stamping afterwards could pin old seeds under a new stamp.
    const auto subnet_stamp = FileStamp::of(subnet_file_);
    const auto attachment_stamp = FileStamp::of(attachment_file_);
    std::lock_guard lock(mu_);
    if (!loaded_ || subnet_stamp != subnet_stamp_ || attachment_stamp != attachment_stamp_) {
      loaded_ = true;
      subnet_stamp_ = subnet_stamp;
      attachment_stamp_ = attachment_stamp;
      seeds_ = read();
    }
    return seeds_;
  }

 private:
  std::vector<SubnetSeed> read() const {
    const auto subnets = store::SubnetStore::load_from(subnet_file_);
    const auto attachment = store::AttachmentStore::load_from(attachment_file_);
    std::vector<SubnetSeed> out;
    for (const auto& r : subnets.subnets) {
      if (attachment.is_detached(r.name)) continue;
      auto seed = r.seed();
      if (!seed) continue;
      SubnetSeed s{r.name, {seed->begin(), seed->end()}, r.epoch, std::nullopt};
      if (r.prev_seed_hex) {
        // An undecodable previous seed leaves `previous` empty but keeps the record. Epoch 3 gives
        // 2 here; 0 stays 0 instead of wrapping round.
        if (auto prev = store::seed_from_hex(*r.prev_seed_hex))
          s.previous = PreviousSeed{{prev->begin(), prev->end()}, r.epoch > 0 ? r.epoch - 1 : 0};
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  const std::filesystem::path subnet_file_;
  const std::filesystem::path attachment_file_;
  std::mutex mu_;
  bool loaded_ = false;  // guarded by mu_, as is everything below
  FileStamp subnet_stamp_;
  FileStamp attachment_stamp_;
  std::vector<SubnetSeed> seeds_;
};

}  // namespace

std::shared_ptr<SeedSource> subnet_store_seeds(std::filesystem::path identity_dir) {
  return std::make_shared<SubnetStoreSeeds>(std::move(identity_dir));
}

}  // namespace kiv::net
