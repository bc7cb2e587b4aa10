#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "datagram_test_util.h"
#include "net/datagram/session.h"
#include "support/counting_allocator.h"

namespace shunt::datagram {
namespace {

using datagram_test::Bytes;
using datagram_test::Text;

DatagramList ListOf(const std::vector<std::string>& texts) {
  DatagramList list;
  for (const std::string& text : texts) list.push_back(Bytes(text));
  return list;
}

std::vector<std::string> Texts(const DatagramList& list) {
  std::vector<std::string> texts;
  for (const DatagramBuffer& buffer : list) texts.push_back(Text(buffer));
  return texts;
}

// Lists of none, one (held in place) and several buffers (on the heap), in
// every pairing: a swap, a move and a move assignment carry each list's
// buffers whole and in order, and leave what was moved from empty and usable.
TEST(DatagramList, SwapsAndMovesKeepEveryBufferInOrder) {
  const std::vector<std::vector<std::string>> contents = {
      {}, {"one"}, {"first", "second", "third"}};
  for (const auto& a : contents) {
    for (const auto& b : contents) {
      const std::string pairing = std::to_string(a.size()) + " and " + std::to_string(b.size());
      DatagramList left = ListOf(a);
      DatagramList right = ListOf(b);
      left.swap(right);
      EXPECT_EQ(Texts(left), b) << pairing;
      EXPECT_EQ(Texts(right), a) << pairing;

      DatagramList moved(std::move(left));
      EXPECT_EQ(Texts(moved), b) << pairing;
      EXPECT_TRUE(left.empty()) << pairing;
      right = std::move(moved);
      EXPECT_EQ(Texts(right), b) << pairing;
      EXPECT_TRUE(moved.empty()) << pairing;

      for (DatagramList* emptied : {&left, &moved}) {
        emptied->push_back(Bytes("again"));
        emptied->push_back(Bytes("and more"));
        EXPECT_EQ(Texts(*emptied), (std::vector<std::string>{"again", "and more"})) << pairing;
      }
    }
  }
}

TEST(DatagramList, ClearedListTakesBuffersAgain) {
  DatagramList list = ListOf({"a", "b", "c", "d", "e"});
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(Text(list.front()), "a");
  EXPECT_EQ(Text(list.back()), "e");
  EXPECT_EQ(Text(list[2]), "c");
  list.clear();
  EXPECT_TRUE(list.empty());
  list.push_back(Bytes("f"));
  EXPECT_EQ(Texts(list), std::vector<std::string>{"f"});
}

// A list holds its first buffer without allocating, however often it is
// swapped out for an empty one (as the manager does at every step); a longer
// list gives its heap storage back with the size it took.
TEST(DatagramList, ListOfOneAllocatesNothingAndEveryBlockGoesBackWithItsSize) {
  CountingAllocator counting;
  {
    DatagramBuffer datagram = Bytes("datagram");
    const std::size_t allocations = counting.allocations();
    DatagramList session_list;
    for (int step = 0; step < 3; ++step) {
      session_list.push_back(std::move(datagram));
      DatagramList taken;
      taken.swap(session_list);
      ASSERT_EQ(taken.size(), 1u);
      datagram = std::move(taken.front());
    }
    EXPECT_EQ(counting.allocations(), allocations);
    EXPECT_EQ(Text(datagram), "datagram");

    DatagramList longer = ListOf({"1", "2", "3", "4"});
    DatagramList other = ListOf({"x"});
    longer.swap(other);
    EXPECT_EQ(Texts(other), (std::vector<std::string>{"1", "2", "3", "4"}));
  }
  EXPECT_EQ(counting.live_blocks(), 0u);
  EXPECT_EQ(counting.size_mismatches(), 0u);
  EXPECT_EQ(counting.unknown_releases(), 0u);
}

}  // namespace
}  // namespace shunt::datagram
