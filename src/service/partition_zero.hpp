#pragma once
// What the consumer tells about partition 0 of its topic to whoever keeps a record with it (the
// midnight job shared by the group, service/job/midnight_group.hpp).
//
// Thread safety: the consumer's handler calls SessionStarted and SessionEnded from its Setup
// and Cleanup (the consumer task), Claimed and Released from the ConsumeClaim of partition 0.

#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace service {

// Partition 0's record, as the claim that holds it keeps it.
class PartitionRecord {
 public:
  virtual ~PartitionRecord() = default;
  // The metadata committed with the partition when it was claimed.
  virtual std::string Committed() const = 0;
  // Commits `metadata` with the partition now; its later commits carry it.
  virtual platform::base::MaybeError Record(std::string_view metadata) = 0;
};

class PartitionZeroWatch {
 public:
  virtual ~PartitionZeroWatch() = default;
  // A generation begins for this member, with or without partition 0.
  virtual void SessionStarted(bool holds_partition0) = 0;
  // The generation has ended: until the next SessionStarted this member holds nothing.
  virtual void SessionEnded() = 0;
  // Partition 0's claim starts, with its record; `record` lives until Released.
  virtual void Claimed(PartitionRecord& record) = 0;
  // Partition 0's claim ends; after the call nobody uses its record.
  virtual void Released() = 0;
};

}  // namespace service
