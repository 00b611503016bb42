#include "sources/plist_bounds.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures/notification_db.h"
#include "sources/notification_record.h"

namespace {

using fixtures::PlistFormat;
using notifications::kPlistDepthLimit;
using notifications::plist_within_bounds;

// A binary list of `count` objects written by hand, with 4-byte offsets and references: object i
// is what `object(i)` gives (its marker and its references), object 0 is the top.
std::string binary_list(size_t count, const std::function<std::string(uint32_t)>& object) {
  auto be = [](uint64_t value, int width) {
    std::string out;
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
      out += static_cast<char>(value >> shift);
    return out;
  };
  std::string list = "bplist00";
  std::string offsets;
  for (uint32_t i = 0; i < count; ++i) {
    offsets += be(list.size(), 4);
    list += object(i);
  }
  const size_t table = list.size();
  list += offsets;
  list += std::string(6, '\0') + "\x04\x04" + be(count, 8) + be(0, 8) + be(table, 8);
  return list;
}

std::string reference(uint32_t to) {
  return {static_cast<char>(to >> 24), static_cast<char>(to >> 16), static_cast<char>(to >> 8),
          static_cast<char>(to)};
}

// Arrays nested `depth` deep: each holds the next, the last is empty.
std::string nested_arrays(size_t depth) {
  return binary_list(depth, [depth](uint32_t i) {
    return i + 1 == depth ? std::string("\xa0") : "\xa1" + reference(i + 1);
  });
}

// `levels` arrays each holding the next one twice: 2^levels nodes once expanded.
std::string doubling_arrays(size_t levels) {
  return binary_list(levels, [levels](uint32_t i) {
    return i + 1 == levels ? std::string("\xa0") : "\xa2" + reference(i + 1) + reference(i + 1);
  });
}

std::string nested_xml(size_t depth) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (size_t i = 0; i < depth; ++i) xml += "<array>";
  for (size_t i = 0; i < depth; ++i) xml += "</array>";
  return xml + "</plist>";
}

TEST(PlistBounds, lists_are_refused_past_the_depth_the_expansion_or_their_own_layout) {
  std::string truncated = nested_arrays(3);
  truncated.resize(truncated.size() - 1);
  const std::pair<std::string, bool> cases[] = {
      {fixtures::notification_plist(PlistFormat::binary, "Ann", "Lunch", "Soon?"), true},
      {fixtures::notification_plist(PlistFormat::xml, "Ann", "Lunch", "Soon?"), true},
      {nested_arrays(kPlistDepthLimit), true},
      {nested_arrays(kPlistDepthLimit + 1), false},
      {doubling_arrays(16), true},   // 65,535 nodes
      {doubling_arrays(17), false},  // 131,071
      {binary_list(2, [](uint32_t i) { return "\xa1" + reference(1 - i); }), false},  // a cycle
      {binary_list(1, [](uint32_t) { return "\xa1" + reference(7); }), false},  // no such object
      {binary_list(1, [](uint32_t) { return std::string("\xaf\x10\xff"); }),
       false},  // 255 references past the end
      {truncated, false},
      {"bplist00", false},
      {nested_xml(kPlistDepthLimit), true},
      {nested_xml(kPlistDepthLimit + 1), false},
      {"<plist><!--" + nested_xml(1000) + "--><array/></plist>", true},  // a comment does not nest
      {"<plist>" + std::string(1000, 'x') + "<array/><dict/></plist>", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(plist_within_bounds(cases[i].first), cases[i].second) << "case " << i;
}

TEST(PlistBounds, a_hostile_record_reads_as_no_text_without_overflowing_or_expanding) {
  // Each of these ended the process or ran for minutes in the library before the check.
  for (const std::string& record :
       {nested_arrays(200000), doubling_arrays(40), nested_xml(2000000)})
    EXPECT_FALSE(notifications::read_notification_text(record));
}

}  // namespace
