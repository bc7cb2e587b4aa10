#include "metrics/registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// MetricsRegistry::Instance() lives in catalogue.cc, next to the registrations,
// so that every user of the process-wide registry links the catalogue in.

namespace {

// Length of name + suffix; aborts when it exceeds the key limit.
std::size_t CheckedKeyLength(const MetricDefinitionCommon& d) {
  const std::size_t limit = MetricsRegistry::kMaxFullNameLength;
  const std::size_t name_length = strnlen(d.name, limit + 1);
  const std::size_t suffix_length = d.suffix ? strnlen(d.suffix, limit + 1) : 0;
  if (name_length + suffix_length > limit) std::abort();
  return name_length + suffix_length;
}

// Byte i of the full name (name followed by suffix); i < its length.
unsigned char KeyByte(const MetricDefinitionCommon& d, std::size_t name_length, std::size_t i) {
  return static_cast<unsigned char>(i < name_length ? d.name[i] : d.suffix[i - name_length]);
}

// Orders definitions by full name (strcmp order of unsigned bytes), then by
// group tag. The keys are compared in place instead of being joined.
bool DefinitionLess(const MetricDefinition& a, const MetricDefinition& b) {
  const MetricDefinitionCommon& ca = VisitMetricDefinition(a);
  const MetricDefinitionCommon& cb = VisitMetricDefinition(b);
  const std::size_t length_a = CheckedKeyLength(ca);
  const std::size_t length_b = CheckedKeyLength(cb);
  const std::size_t name_a = std::strlen(ca.name);
  const std::size_t name_b = std::strlen(cb.name);
  const std::size_t common = std::min(length_a, length_b);
  for (std::size_t i = 0; i < common; ++i) {
    const unsigned char x = KeyByte(ca, name_a, i);
    const unsigned char y = KeyByte(cb, name_b, i);
    if (x != y) return x < y;
  }
  if (length_a != length_b) return length_a < length_b;
  return ca.group < cb.group;
}

}  // namespace

void MetricsRegistry::Register(const MetricDefinition& definition) {
  std::lock_guard lock(mutex_);
  if (frozen_) std::abort();
  if (count_ == kCapacity) std::abort();
  // A key that is too long aborts here even when the registry is still empty
  // and no comparison would look at it.
  CheckedKeyLength(VisitMetricDefinition(definition));
  const auto [lower, upper] = EqualRange(0, count_, definition);
  if (lower != upper) std::abort();
  slots_[count_] = definition;
  std::rotate(slots_.begin() + static_cast<std::ptrdiff_t>(lower),
              slots_.begin() + static_cast<std::ptrdiff_t>(count_),
              slots_.begin() + static_cast<std::ptrdiff_t>(count_ + 1));
  ++count_;
}

void MetricsRegistry::RegisterDoubleGauge(MetricHandle* handle, const char* name,
                                          MetricGroupTag group) {
  Register(DoubleGaugeDefinition{{handle, name, "", group}});
}

void MetricsRegistry::RegisterInteger(MetricHandle* handle, const char* name,
                                      MetricGroupTag group) {
  Register(IntegerDefinition{{handle, name, "", group}});
}

void MetricsRegistry::RegisterRate(MetricHandle* handle, const char* name, MetricGroupTag group) {
  Register(RateDefinition{{handle, name, "", group}});
}

std::pair<std::size_t, std::size_t> MetricsRegistry::EqualRange(
    std::size_t first, std::size_t last, const MetricDefinition& definition) const {
  const auto begin = slots_.begin();
  const auto [lower, upper] =
      std::equal_range(begin + static_cast<std::ptrdiff_t>(first),
                       begin + static_cast<std::ptrdiff_t>(last), definition, DefinitionLess);
  return {static_cast<std::size_t>(lower - begin), static_cast<std::size_t>(upper - begin)};
}

std::size_t MetricsRegistry::FreezeAndIndex() {
  std::lock_guard lock(mutex_);
  if (!frozen_) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (MetricHandle* handle = VisitMetricDefinition(slots_[i]).handle) *handle = i;
    }
    frozen_ = true;
  }
  return count_;
}

std::size_t MetricsRegistry::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool MetricsRegistry::frozen() const {
  std::lock_guard lock(mutex_);
  return frozen_;
}
