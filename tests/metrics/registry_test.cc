// The registry's order, freeze and fatal misuse, on registries of the test's
// own (never the process-wide one).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "metrics/instances.h"
#include "metrics/registry.h"

namespace {

// The values are never read; only the addresses act as tags, and their relative order depends on
// layout, hence LowerTag and HigherTag.
constexpr char kGroupA = 0;
constexpr char kGroupB = 0;
constexpr MetricGroupTag kTagA{&kGroupA};
constexpr MetricGroupTag kTagB{&kGroupB};

// The lower of the two tags by address, whichever was laid out first.
MetricGroupTag LowerTag() { return kTagA < kTagB ? kTagA : kTagB; }
MetricGroupTag HigherTag() { return kTagA < kTagB ? kTagB : kTagA; }

std::string FullName(const MetricDefinition& definition) {
  const MetricDefinitionCommon& common = VisitMetricDefinition(definition);
  return std::string(common.name) + common.suffix;
}

class RegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<MetricsRegistry> registry_ = std::make_unique<MetricsRegistry>();
  // Zeroed, so any handle the freeze does not write still reads 0.
  MetricHandle handles_[8] = {};
};

TEST_F(RegistryTest, SortsByFullNameWithCounterBeforeItsTwinAndTwinBeforeLongerNames) {
  // Registered out of order; the registry keeps them sorted by full name.
  registry_->RegisterInteger(&handles_[0], "connection_negotiation_initiations", kTagA);
  registry_->Register(RateDefinition{{&handles_[1], "connection_negotiation_failures", "_rate", kTagA}});
  registry_->RegisterInteger(&handles_[2], "connection_negotiation_failures", kTagA);
  registry_->RegisterDoubleGauge(&handles_[3], "a", kTagA);
  registry_->RegisterRate(&handles_[4], "Z_upper_sorts_first", kTagA);

  ASSERT_EQ(registry_->count(), 5u);
  // Byte order puts 'Z' before lowercase, and a name before any longer name that starts with it,
  // so the counter precedes its "_rate" twin.
  const std::vector<std::string> expected = {
      "Z_upper_sorts_first", "a", "connection_negotiation_failures",
      "connection_negotiation_failures_rate", "connection_negotiation_initiations"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(FullName(registry_->slot(i)), expected[i]) << "slot " << i;
  }
  // The counter in slot 2 sits right before its twin in slot 3.
  EXPECT_EQ(KindOf(registry_->slot(2)), MetricKind::kInteger);
  EXPECT_EQ(KindOf(registry_->slot(3)), MetricKind::kRate);
}

TEST_F(RegistryTest, BytesCompareUnsigned) {
  // The byte after 'm' is above 'z' when compared unsigned, though negative as a signed char, so
  // "mz" sorts first.
  registry_->RegisterInteger(&handles_[0], "m\xc3\xa9tric", kTagA);
  registry_->RegisterInteger(&handles_[1], "mz", kTagA);
  EXPECT_EQ(FullName(registry_->slot(0)), "mz");
}

TEST_F(RegistryTest, SameFullNameUnderTwoGroupsIsTwoDefinitionsOrderedByTag) {
  // The higher tag is registered first, to show the order comes from the tag and not from
  // registration.
  registry_->RegisterDoubleGauge(&handles_[0], "kcp_smoothed_round_trip_time_seconds", HigherTag());
  registry_->RegisterDoubleGauge(&handles_[1], "kcp_smoothed_round_trip_time_seconds", LowerTag());
  ASSERT_EQ(registry_->count(), 2u);
  EXPECT_EQ(VisitMetricDefinition(registry_->slot(0)).group, LowerTag());
  EXPECT_EQ(VisitMetricDefinition(registry_->slot(1)).group, HigherTag());

  // The freeze gives each handle its slot, so the lower tag's handle gets 0.
  registry_->FreezeAndIndex();
  EXPECT_EQ(handles_[1], 0u);
  EXPECT_EQ(handles_[0], 1u);
}

TEST_F(RegistryTest, EqualRangeFindsTheDefinitionOfTheSameFullNameAndTag) {
  registry_->RegisterInteger(&handles_[0], "b", kTagA);
  registry_->RegisterInteger(&handles_[1], "d", kTagA);
  registry_->RegisterInteger(&handles_[2], "d", kTagB);
  const auto probe = [&](const char* name, MetricGroupTag tag) {
    // A probe definition is only a key, so its handle pointer is null.
    return registry_->EqualRange(0, registry_->count(),
                                 IntegerDefinition{{nullptr, name, "", tag}});
  };
  // A missing key gives an empty range at its insertion point: "a" at 0, before "b", and "c" at 1,
  // between "b" and "d".
  EXPECT_EQ(probe("a", kTagA), std::make_pair(std::size_t{0}, std::size_t{0}));
  EXPECT_EQ(probe("b", kTagA), std::make_pair(std::size_t{0}, std::size_t{1}));
  EXPECT_EQ(probe("c", kTagA), std::make_pair(std::size_t{1}, std::size_t{1}));
  // A rate of the same full name is the same key: kind takes no part.
  const auto rate = registry_->EqualRange(0, 3, RateDefinition{{nullptr, "d", "", LowerTag()}});
  EXPECT_EQ(rate.second - rate.first, 1u);
}

TEST_F(RegistryTest, FirstFreezeWritesIndexesInSortedOrderAndLaterFreezesWriteNothing) {
  registry_->RegisterInteger(&handles_[0], "c", kTagA);
  registry_->RegisterInteger(&handles_[1], "a", kTagA);
  registry_->RegisterInteger(&handles_[2], "b", kTagA);
  EXPECT_FALSE(registry_->frozen());
  // Handles are written only by the freeze.
  EXPECT_EQ(handles_[0], 0u);  // untouched before the freeze

  // Returns the count; the sorted order a, b, c gives handles 1, 2 and 0 the indexes 0, 1 and 2.
  EXPECT_EQ(registry_->FreezeAndIndex(), 3u);
  EXPECT_TRUE(registry_->frozen());
  EXPECT_EQ(handles_[1], 0u);
  EXPECT_EQ(handles_[2], 1u);
  EXPECT_EQ(handles_[0], 2u);

  // Overwritten so that 99 surviving the next set proves later freezes write nothing.
  handles_[0] = 99;
  InternalMetrics second(*registry_);
  EXPECT_EQ(second.size(), 3u);
  EXPECT_EQ(handles_[0], 99u);
}

TEST_F(RegistryTest, EmptyRegistryFreezesWithNoDefinitionsAndEmptySets) {
  // Building a set freezes even an empty registry.
  InternalMetrics metrics(*registry_);
  EXPECT_TRUE(registry_->frozen());
  EXPECT_EQ(metrics.size(), 0u);
  const MetricsSnapshot snapshot = metrics.Collect(1000);
  EXPECT_TRUE(snapshot.gauges.empty());
  EXPECT_TRUE(snapshot.histograms.empty());
}

TEST_F(RegistryTest, AcceptsAFullNameOfExactly128Characters) {
  // 123 + 5 = 128, exactly the limit.
  const std::string name(123, 'n');  // + "_rate" = 128
  registry_->Register(RateDefinition{{&handles_[0], name.c_str(), "_rate", kTagA}});
  registry_->RegisterInteger(&handles_[1], "other", kTagA);
  EXPECT_EQ(registry_->count(), 2u);
}

using RegistryDeathTest = RegistryTest;

TEST_F(RegistryDeathTest, AbortsOnMisuse) {
  // The threadsafe style re-runs the test in a fresh process for each death check, so the
  // registrations above are redone there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  registry_->RegisterInteger(&handles_[0], "connection_disconnects", kTagA);
  registry_->Register(RateDefinition{{&handles_[1], "connection_disconnects", "_rate", kTagA}});

  // Same full name and group, whatever the kind or the split into name and
  // suffix.
  EXPECT_DEATH(registry_->RegisterInteger(&handles_[2], "connection_disconnects", kTagA), "");
  // "connection_disconnects" plus "_rate" already exists as a rate, so one name spelling the whole
  // text collides.
  EXPECT_DEATH(registry_->RegisterRate(&handles_[2], "connection_disconnects_rate", kTagA), "");

  // More than 128 characters of name and suffix, whether it is the new key or
  // the only one.
  const std::string name_129(124, 'n');
  // 124 + 5 = 129 characters, one over the limit.
  EXPECT_DEATH(registry_->Register(RateDefinition{{&handles_[2], name_129.c_str(), "_rate", kTagA}}),
               "");
  // A single 129-character name on an empty registry aborts too.
  EXPECT_DEATH(
      {
        MetricsRegistry empty;
        const std::string long_name(129, 'x');
        empty.RegisterInteger(&handles_[2], long_name.c_str(), kTagA);
      },
      "");

  // Registration after the first instance set.
  EXPECT_DEATH(
      {
        InternalMetrics metrics(*registry_);
        registry_->RegisterInteger(&handles_[2], "late", kTagA);
      },
      "");
}

TEST_F(RegistryDeathTest, HoldsExactly256AndAbortsOnThe257th) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<std::string> names;
  // One more than the capacity, so the extra name is ready for the call that must abort.
  names.reserve(MetricsRegistry::kCapacity + 1);
  std::vector<MetricHandle> handles(MetricsRegistry::kCapacity + 1);
  // 1000 + i keeps every name at four digits, so text order matches numeric order and slot i holds
  // names[i].
  for (std::size_t i = 0; i <= MetricsRegistry::kCapacity; ++i) names.push_back("m" + std::to_string(1000 + i));
  for (std::size_t i = 0; i < MetricsRegistry::kCapacity; ++i)
    registry_->RegisterInteger(&handles[i], names[i].c_str(), kTagA);
  EXPECT_EQ(registry_->count(), 256u);
  // The 257th registration aborts.
  EXPECT_DEATH(registry_->RegisterInteger(&handles[256], names[256].c_str(), kTagA), "");

  EXPECT_EQ(registry_->FreezeAndIndex(), 256u);
  // Sorted order equals registration order here, so each handle gets its own position.
  for (std::size_t i = 0; i < MetricsRegistry::kCapacity; ++i) EXPECT_EQ(handles[i], i);
}

}  // namespace
