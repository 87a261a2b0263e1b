#pragma once
// The subnets this node is detached from: identity/attachment.json. Read here; written by other
// programs. A file that exists but does not read counts every subnet as detached, so pairing
// serves none rather than all.
#include <set>
#include <string>
#include <string_view>

#include "kiv/store/perch.hpp"

namespace kiv::store {

struct AttachmentStore {
  std::set<std::string> detached;
  bool unreadable = false;  // the file exists but did not read or parse
  bool unread = false;      // of those, one whose read failed: likely whole, worth reading again

  static AttachmentStore load();  // empty when the home cannot be resolved
  static AttachmentStore load_from(const fs::path& path);

  bool is_detached(std::string_view subnet) const;

  bool operator==(const AttachmentStore&) const = default;
};

}  // namespace kiv::store
