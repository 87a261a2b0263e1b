/*
 * Builds the seed list from the subnet and attachment files anew on every call. Only the constant
 * directory path is kept in between, so a change on disk shows in the next list and the calls need
 * no lock of their own.
 */
#include "kiv/net/seedsource.hpp"

#include "kiv/store/attachment.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::net {

namespace {

class SubnetStoreSeeds final : public SeedSource {
 public:
  explicit SubnetStoreSeeds(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::vector<SubnetSeed> current_seeds() override {
    const auto subnets = store::SubnetStore::load_from(dir_ / "subnet.json");
    const auto attachment = store::AttachmentStore::load_from(dir_ / "attachment.json");
    std::vector<SubnetSeed> out;
    for (const auto& r : subnets.subnets) {
      if (attachment.is_detached(r.name)) continue;
      auto seed = r.seed();
      // Skips just this record; the others are still listed.
      if (!seed) continue;
      SubnetSeed s{r.name, {seed->begin(), seed->end()}, r.epoch, std::nullopt};
      if (r.prev_seed_hex) {
        // The epoch is unsigned, so 0 is kept as 0 rather than wrapping.
        if (auto prev = store::seed_from_hex(*r.prev_seed_hex))
          s.previous = PreviousSeed{{prev->begin(), prev->end()}, r.epoch > 0 ? r.epoch - 1 : 0};
      }
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  const std::filesystem::path dir_;
};

}  // namespace

std::shared_ptr<SeedSource> subnet_store_seeds(std::filesystem::path identity_dir) {
  return std::make_shared<SubnetStoreSeeds>(std::move(identity_dir));
}

}  // namespace kiv::net
