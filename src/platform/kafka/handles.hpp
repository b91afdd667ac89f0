#pragma once
// Owning handles for librdkafka's C objects, and the error value this layer hands out.
//
// Every librdkafka object this layer creates is held in one of these unique_ptr types, so no
// caller ever calls a *_destroy function. The handles are plain move-only values; their thread
// safety is librdkafka's own (rd_kafka_t and queues may be used from any thread, a message or a
// partition list by one thread at a time).

#include <librdkafka/rdkafka.h>

#include <memory>
#include <string>

namespace platform::kafka {

// An error reported by librdkafka or by this layer, as text for the operator.
struct Error {
  std::string text;
};

struct ConfDeleter {
  void operator()(rd_kafka_conf_t* conf) const { rd_kafka_conf_destroy(conf); }
};
struct HandleDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct QueueDeleter {
  void operator()(rd_kafka_queue_t* queue) const { rd_kafka_queue_destroy(queue); }
};
struct MessageDeleter {
  void operator()(rd_kafka_message_t* message) const { rd_kafka_message_destroy(message); }
};
struct PartitionListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* list) const {
    rd_kafka_topic_partition_list_destroy(list);
  }
};
struct MetadataDeleter {
  void operator()(const rd_kafka_metadata_t* metadata) const {
    rd_kafka_metadata_destroy(metadata);
  }
};
struct TopicDeleter {
  void operator()(rd_kafka_topic_t* topic) const { rd_kafka_topic_destroy(topic); }
};

using ConfPtr = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;
using HandlePtr = std::unique_ptr<rd_kafka_t, HandleDeleter>;
using QueuePtr = std::unique_ptr<rd_kafka_queue_t, QueueDeleter>;
using MessagePtr = std::unique_ptr<rd_kafka_message_t, MessageDeleter>;
using PartitionListPtr = std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionListDeleter>;
using MetadataPtr = std::unique_ptr<const rd_kafka_metadata_t, MetadataDeleter>;
using TopicPtr = std::unique_ptr<rd_kafka_topic_t, TopicDeleter>;

// The error text librdkafka gives for `err`.
inline Error ErrorOf(rd_kafka_resp_err_t err) { return Error{rd_kafka_err2str(err)}; }

}  // namespace platform::kafka
