/*
 * Streams the fields of a span as one line of labelled text, which GoogleTest puts in the message
 * when an assertion comparing spans fails.
 */
#pragma once
// Readable test failure output for spans.

#include <ostream>

#include "service/trace_msg.hpp"

namespace service {

// GoogleTest finds this by argument-dependent lookup, so it must keep its name and stay in the
// namespace of TraceMsg; inline lets several test sources include it.
inline void PrintTo(const TraceMsg& s, std::ostream* os) {
  *os << "{traceId=" << s.TraceId << " id=" << s.Id << " kind=" << s.Kind << " name=" << s.Name
      << " timestamp=" << s.Timestamp << " parentId=" << s.ParentId << " duration=" << s.Duration
      << " local={" << s.LocalEndpoint.ServiceName << "," << s.LocalEndpoint.Ipv4 << "}"
      << " remote={" << s.RemoteEndpoint.Ipv4 << "," << s.RemoteEndpoint.Port << "}"
      << " tags={" << s.Tags.HttpMethod << "," << s.Tags.HttpPath << ","
      << s.Tags.MvcControllerClass << "," << s.Tags.MvcControllerMethod << "}"
      << " shared=" << s.Shared << "}";
}

}  // namespace service
