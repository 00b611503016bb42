#include "sources/plist_bounds.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace notifications {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr size_t kTrailerSize = 32;

// A big-endian unsigned integer of `width` (1 to 8) bytes at `at`; the caller checked the bounds.
uint64_t big_endian(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The binary list's layout, read from its trailer and checked against its size.
struct BinaryLayout {
  std::string_view bytes;
  size_t objects_end = 0;  // where the offset table starts
  size_t offset_size = 0;
  size_t ref_size = 0;
  uint64_t object_count = 0;
  uint64_t top = 0;

  static std::optional<BinaryLayout> read(std::string_view bytes) {
    if (bytes.size() < kBinaryMagic.size() + kTrailerSize) return std::nullopt;
    const size_t trailer = bytes.size() - kTrailerSize;
    BinaryLayout layout;
    layout.bytes = bytes;
    layout.offset_size = static_cast<unsigned char>(bytes[trailer + 6]);
    layout.ref_size = static_cast<unsigned char>(bytes[trailer + 7]);
    layout.object_count = big_endian(bytes, trailer + 8, 8);
    layout.top = big_endian(bytes, trailer + 16, 8);
    const uint64_t table = big_endian(bytes, trailer + 24, 8);
    if (layout.offset_size < 1 || layout.offset_size > 8 || layout.ref_size < 1 ||
        layout.ref_size > 8)
      return std::nullopt;
    if (layout.object_count == 0 || layout.top >= layout.object_count) return std::nullopt;
    if (table < kBinaryMagic.size() || table > trailer) return std::nullopt;
    if (layout.object_count > (trailer - table) / layout.offset_size) return std::nullopt;
    layout.objects_end = static_cast<size_t>(table);
    return layout;
  }

  std::optional<size_t> offset_of(uint64_t object) const {
    uint64_t offset =
        big_endian(bytes, objects_end + static_cast<size_t>(object) * offset_size, offset_size);
    if (offset < kBinaryMagic.size() || offset >= objects_end) return std::nullopt;
    return static_cast<size_t>(offset);
  }
};

// A container's references: `count` of them from `first`, each `ref_size` bytes wide.
struct References {
  size_t first = 0;
  uint64_t count = 0;
};

// The references of the object at `offset`: none for a scalar, the elements of an array or set,
// the keys and then the values of a dictionary. Nothing when they run past the objects.
std::optional<References> references_at(const BinaryLayout& layout, size_t offset) {
  const unsigned char marker = static_cast<unsigned char>(layout.bytes[offset]);
  const unsigned kind = marker >> 4;
  if (kind != 0xA && kind != 0xC && kind != 0xD) return References{};
  size_t at = offset + 1;
  uint64_t count = marker & 0x0F;
  if (count == 0x0F) {
    // The count follows as an integer object: marker 0x1n, then 2^n bytes.
    if (at >= layout.objects_end) return std::nullopt;
    const unsigned char int_marker = static_cast<unsigned char>(layout.bytes[at]);
    if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) return std::nullopt;
    const size_t width = size_t{1} << (int_marker & 0x0F);
    if (width > layout.objects_end - at - 1) return std::nullopt;
    count = big_endian(layout.bytes, at + 1, width);
    at += 1 + width;
  }
  if (kind == 0xD) {
    if (count > UINT64_MAX / 2) return std::nullopt;
    count *= 2;
  }
  if (at > layout.objects_end || count > (layout.objects_end - at) / layout.ref_size)
    return std::nullopt;
  return References{at, count};
}

// Walks the graph from the top object with an explicit stack, so that no input can make this
// check itself recurse. Each object's expanded node count is kept once known: a container
// referenced many times is summed, not walked again.
bool binary_within_bounds(std::string_view bytes) {
  auto layout = BinaryLayout::read(bytes);
  if (!layout) return false;
  enum class State : uint8_t { unseen, open, done };
  std::vector<State> state(static_cast<size_t>(layout->object_count), State::unseen);
  std::vector<uint32_t> nodes(static_cast<size_t>(layout->object_count), 0);
  struct Frame {
    uint64_t object;
    References refs;
    uint64_t next = 0;
    size_t nodes = 1;
  };
  std::vector<Frame> stack;

  // Opens `object` on the stack, or answers at once for a scalar; false for a bad object.
  auto open = [&](uint64_t object) -> bool {
    auto offset = layout->offset_of(object);
    if (!offset) return false;
    auto refs = references_at(*layout, *offset);
    if (!refs) return false;
    state[object] = State::open;
    stack.push_back(Frame{object, *refs});
    return stack.size() <= kPlistDepthLimit;
  };
  if (!open(layout->top)) return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.refs.count) {
      state[frame.object] = State::done;
      nodes[frame.object] = static_cast<uint32_t>(frame.nodes);
      const size_t finished = frame.nodes;
      stack.pop_back();
      if (!stack.empty() && (stack.back().nodes += finished) > kPlistNodeLimit) return false;
      continue;
    }
    const uint64_t child =
        big_endian(bytes, frame.refs.first + static_cast<size_t>(frame.next) * layout->ref_size,
                   layout->ref_size);
    ++frame.next;
    if (child >= layout->object_count) return false;
    switch (state[child]) {
      case State::open:
        return false;  // a cycle
      case State::done:
        if ((frame.nodes += nodes[child]) > kPlistNodeLimit) return false;
        break;
      case State::unseen:
        if (!open(child)) return false;
        break;
    }
  }
  return true;
}

bool starts_with_at(std::string_view text, size_t at, std::string_view prefix) {
  return text.substr(at, prefix.size()) == prefix;
}

// The tag at `at` (just past its "<") names `name`: the name ends there.
bool names(std::string_view text, size_t at, std::string_view name) {
  if (!starts_with_at(text, at, name)) return false;
  if (at + name.size() >= text.size()) return true;
  const char next = text[at + name.size()];
  return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

// The nesting of arrays and dictionaries in an XML list; comments, character data, declarations
// and processing instructions are skipped whole. Malformed text is left to the library to refuse.
bool xml_within_bounds(std::string_view text) {
  size_t depth = 0;
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    ++at;
    std::string_view end = ">";
    if (starts_with_at(text, at, "!--"))
      end = "-->";
    else if (starts_with_at(text, at, "![CDATA["))
      end = "]]>";
    else if (starts_with_at(text, at, "?"))
      end = "?>";
    const size_t close = text.find(end, at);
    if (close == std::string_view::npos) return true;
    if (end == ">" && text[at] == '/') {
      if ((names(text, at + 1, "array") || names(text, at + 1, "dict")) && depth > 0) --depth;
    } else if (end == ">" && (names(text, at, "array") || names(text, at, "dict")) &&
               text[close - 1] != '/') {
      if (++depth > kPlistDepthLimit) return false;
    }
    at = close + end.size();
  }
  return true;
}

}  // namespace

bool plist_within_bounds(std::string_view bytes) {
  if (bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic) return binary_within_bounds(bytes);
  return xml_within_bounds(bytes);
}

}  // namespace notifications
