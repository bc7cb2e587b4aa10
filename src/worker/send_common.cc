/*
 * Builds the outgoing protocol messages that several send paths share and hands them to the
 * connection's network layer. Text taken from caller records is copied into the arena of the
 * message that stores it, because message fields hold only pointers. Entity requests are
 * registered with the command handler before anything is built, so a request id comes back even
 * when nothing is queued. The request is then serialized and parsed back into the queued
 * begin_command. Query constraints are encoded recursively, with EncodeEach appending one child
 * per element of an AND or OR list.
 */
#include "worker/send_common.h"

#include <string>
#include <utility>

#include "worker/outgoing_message.h"

namespace {

namespace protocol = pbio_temporary::solvenmark::protocol;

// Calls `add` once per element, so each element gets a freshly appended child just before it is
// encoded. It stops at the first element that fails and returns false, leaving that child and any
// earlier ones in the message. Example: an AND of two constraints whose second has an unknown type
// appends two conjuncts, fills the first, and returns false.
template <class Constraint>
bool EncodeEach(const Worker_QueryConstraint* constraints, std::uint32_t count,
                Constraint add) {
  // A null array is accepted only as an empty list: null with count 0 encodes an empty AND or OR,
  // while null with count 3 fails.
  if (constraints == nullptr) return count == 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!EncodeQueryConstraint(constraints[i], add())) return false;
  }
  return true;
}

}  // namespace

// A null text returns an empty view and copies nothing. Otherwise the bytes up to the NUL are
// copied into the arena, and the view refers to that copy rather than to `text`, so the caller's
// string may be freed afterwards.
std::string_view CopyTextToMessage(PbioMessage message, const char* text) {
  if (text == nullptr) return {};
  const std::string_view view(text);
  const PbioByteSpan copy = PbioCopyBytesToArena(
      message, {reinterpret_cast<const unsigned char*>(view.data()), view.size()});
  return {reinterpret_cast<const char*>(copy.data()), copy.size()};
}

// SetStatusIfUnset keeps any earlier status, so the first reason wins. A reason of "bad id" gives
// the detail "Disconnected: bad id". The status is written before the shutdown, so it is already
// in place once ShutdownLocally returns.
void DisconnectWithReason(Worker_Connection& connection, std::string_view reason) {
  std::string detail = "Disconnected: ";
  detail += reason;
  connection.SetStatusIfUnset(WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT, detail);
  connection.network().ShutdownLocally();
}

std::uint32_t CommandTimeoutMs(const Worker_Connection& connection,
                               const std::uint32_t* timeout_ms) {
  // A timeout of 0 counts as not given. Example: *timeout_ms == 0 with a default of 5000 gives
  // 5000, and *timeout_ms == 200 gives 200.
  if (timeout_ms != nullptr && *timeout_ms != 0) return *timeout_ms;
  return static_cast<std::uint32_t>(connection.parameters().network.default_command_timeout_millis);
}

void QueueWorkerMetricsMessage(Worker_Connection& connection, const Worker_Metrics& metrics) {
  auto stored = usl::MakeUnique<StoredOutgoingMessage>(0);
  protocol::WorkerMetrics message = stored->message().mutable_worker_metrics();
  // Load is optional: with a null pointer the field stays unset rather than being sent as 0.
  if (metrics.load != nullptr) message.set_load(*metrics.load);
  // A null gauge array skips every gauge whatever gauge_metric_count says. The same rule applies
  // to the histogram array below.
  if (metrics.gauge_metrics != nullptr) {
    for (std::uint32_t i = 0; i < metrics.gauge_metric_count; ++i) {
      const Worker_GaugeMetric& gauge = metrics.gauge_metrics[i];
      protocol::GaugeMetric out = message.add_gauge_metric();
      // The key is copied into the arena reached through `out`, because the record's string
      // belongs to the caller.
      out.set_key(CopyTextToMessage(out, gauge.key));
      out.set_value(gauge.value);
    }
  }
  if (metrics.histogram_metrics != nullptr) {
    for (std::uint32_t i = 0; i < metrics.histogram_metric_count; ++i) {
      const Worker_HistogramMetric& histogram = metrics.histogram_metrics[i];
      protocol::HistogramMetric out = message.add_histogram_metric();
      out.set_key(CopyTextToMessage(out, histogram.key));
      out.set_sum(histogram.sum);
      // A histogram without buckets is still sent, with its key and sum only.
      if (histogram.buckets == nullptr) continue;
      // Upper bounds and sample counts go into two parallel lists, so entry b of bucket_le and
      // entry b of bucket_samples describe the same bucket.
      for (std::uint32_t b = 0; b < histogram.bucket_count; ++b) {
        out.add_bucket_le(histogram.buckets[b].upper_bound);
        out.add_bucket_samples(histogram.buckets[b].samples);
      }
    }
  }
  // Ownership of the message passes to the network layer, and `stored` is empty after this line.
  connection.network().Send(std::move(stored));
}

std::int64_t SendEntityRequest(Worker_Connection& connection,
                               message_pipeline::PendingRequestKind kind, std::int64_t entity_id,
                               const std::uint32_t* timeout_ms,
                               protocol::SystemCommandRequest request) {
  const std::uint32_t timeout = CommandTimeoutMs(connection, timeout_ms);
  // Registration comes first so the id exists, and can end in a timeout, even if the message below
  // is never sent.
  const std::int64_t id =
      connection.command_handler().RegisterEntityRequest(timeout, kind, request, entity_id);
  Result<PbioByteVector> bytes = PbioSerializeMessage(request);
  if (!bytes) return id;

  auto stored = usl::MakeUnique<StoredOutgoingMessage>(0);
  protocol::FromWorkerBeginCommand begin = stored->message().mutable_begin_command();
  // The wire field holds only the low 32 bits of the registered id, while the caller receives the
  // full 64-bit value.
  begin.set_request_id(static_cast<std::uint32_t>(id));
  protocol::SystemCommandRequest system = begin.mutable_request().mutable_system_command_request();
  // Parsed values point into the bytes: they go into the message's arena.
  if (!PbioParseMessage(system, PbioCopyBytesToArena(system, bytes.Value()))) return id;
  // The deadline carries the timeout value itself, the same number of milliseconds handed to the
  // command handler.
  begin.mutable_deadline().set_deadline_ms(timeout);
  connection.network().Send(std::move(stored));
  return id;
}

// Only the union member that matches constraint_type is read. Each accepted case returns true at
// once, except AND, OR and NOT, whose result depends on their children.
bool EncodeQueryConstraint(const Worker_QueryConstraint& constraint, protocol::Constraint out) {
  const auto& c = constraint.constraint;
  switch (constraint.constraint_type) {
    case WORKER_CONSTRAINT_TYPE_ENTITY_ID:
      out.mutable_entity_id_constraint().mutable_entity_id().set_id(c.entity_id_constraint.entity_id);
      return true;
    case WORKER_CONSTRAINT_TYPE_COMPONENT:
      out.mutable_component_constraint().set_component(c.component_constraint.component_id);
      return true;
    case WORKER_CONSTRAINT_TYPE_SPHERE: {
      protocol::SphereConstraint sphere = out.mutable_sphere_constraint();
      protocol::Coordinates centre = sphere.mutable_centre();
      centre.set_x(c.sphere_constraint.x);
      centre.set_y(c.sphere_constraint.y);
      centre.set_z(c.sphere_constraint.z);
      sphere.set_radius(c.sphere_constraint.radius);
      return true;
    }
    case WORKER_CONSTRAINT_TYPE_AND: {
      protocol::AndConstraint conjunction = out.mutable_and_constraint();
      return EncodeEach(c.and_constraint.constraints, c.and_constraint.constraint_count,
                        [&] { return conjunction.add_conjunct(); });
    }
    case WORKER_CONSTRAINT_TYPE_OR: {
      protocol::OrConstraint disjunction = out.mutable_or_constraint();
      return EncodeEach(c.or_constraint.constraints, c.or_constraint.constraint_count,
                        [&] { return disjunction.add_disjunct(); });
    }
    case WORKER_CONSTRAINT_TYPE_NOT:
      // A NOT without an inner constraint fails, and its not_constraint alternative is left unset.
      if (c.not_constraint.constraint == nullptr) return false;
      return EncodeQueryConstraint(*c.not_constraint.constraint,
                                   out.mutable_not_constraint().mutable_negated());
    // An unknown type sets nothing in `out`. At any depth this makes the whole encoding return
    // false.
    default:
      return false;
  }
}
