// Builds the segmenter's image from the packed dictionary blob, and reads it
// back in place.
#include "app/index/model/segment_model.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace lorvix::jieba_seg::model {
namespace {

// Turns the packed blob into one flat image and hands out a Model whose spans point straight into
// that image. build_image reads the blob front to back through Reader, feeds each word to
// TrieBuilder, then copies the header and the arrays to the offsets that layout_of derives from
// the header's counts. view_image derives the same offsets from the stored header, so a change to
// the layout must be made in layout_of for both sides. The builder looks up and places children
// with the key and slot rules of Trie, or later lookups would miss them.
static_assert(std::endian::native == std::endian::little, "the packed tables are little endian");

constexpr char kMagic[8] = {'L', 'V', 'J', 'B', 'T', 'A', 'B', '1'};
// The root's direct array covers the Basic Multilingual Plane.
constexpr uint32_t kRootCount = 0x10000;

// Image layout: this header, then root[root_count] (u32), slots[slot_count]
// (u64), logp[nodes] (f64) and emit[emit_count][4] (f64), each array starting
// at a multiple of 8 bytes.
struct Header {
  char magic[8];
  uint32_t nodes;
  uint32_t slot_count;
  uint32_t root_count;
  uint32_t emit_first;
  uint32_t emit_count;
  int32_t shift;
  double unknown_logp;
  double start[4];
  double trans[4][4];
};
static_assert(std::is_trivially_copyable_v<Header> && sizeof(Header) % 8 == 0);

// Rounds up to a multiple of 8: 13 gives 20 with the low three bits cleared, which is 16, and 16
// stays 16.
constexpr std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

struct Layout {
  std::size_t root, slots, logp, emit, total;
};

Layout layout_of(const Header& h) {
  Layout l{};
  l.root = sizeof(Header);
  // Only the u32 array can end between two multiples of 8; the arrays after it have 8-byte
  // elements and need no rounding.
  l.slots = align8(l.root + std::size_t{h.root_count} * sizeof(uint32_t));
  l.logp = l.slots + std::size_t{h.slot_count} * sizeof(uint64_t);
  l.emit = l.logp + std::size_t{h.nodes} * sizeof(double);
  l.total = l.emit + std::size_t{h.emit_count} * 4 * sizeof(double);
  return l;
}

class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes) : p_(bytes.data()), end_(p_ + bytes.size()) {}
  template <class T>
  Result<T> get() {
    T v;
    // Copied rather than read through a cast, because words of varying length leave the numbers at
    // unaligned addresses.
    std::memcpy(&v, TRY(take(sizeof v)), sizeof v);
    return v;
  }
  Result<const unsigned char*> take(std::size_t n) {
    // Compares with the bytes left instead of forming p_ + n, which could run past the end of the
    // buffer.
    if (static_cast<std::size_t>(end_ - p_) < n) return fail("truncated data");
    const unsigned char* at = p_;
    p_ += n;
    return at;
  }
  bool at_end() const { return p_ == end_; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// Fills the tables the way Trie reads them.
class TrieBuilder {
 public:
  // `nodes`: the number of distinct prefixes (words included) to be inserted.
  Result<void> reserve(std::size_t nodes) {
    // Ids run from 0 for the root up to `nodes`, and the largest must still fit the kNodeBits low
    // bits of a slot.
    if (nodes >= (std::size_t{1} << Trie::kNodeBits)) return fail("too many dictionary nodes");
    // A power of two with room to spare, so that a probe always meets an empty slot and ends. 100
    // nodes ask for 166 slots and get 256; the shift is then 56, which leaves the top 8 bits of
    // the hash as the index.
    const std::size_t cap = std::bit_ceil(nodes + nodes / 2 + 16);
    slots_.assign(cap, 0);
    shift_ = 64 - std::countr_zero(cap);
    root_.assign(kRootCount, Trie::kNone);
    // Entry 0 is the root, so children get ids from 1 and 0 is free to mean kNone.
    logp_.assign(1, Trie::kNotWord);
    max_nodes_ = nodes + 1;
    logp_.reserve(max_nodes_);
    return {};
  }

  // Adds the word with its prefixes; a word of frequency 0 stays a bare prefix.
  Result<void> insert(std::span<const char32_t> word, uint32_t freq, double log_total) {
    uint32_t node = 0;
    for (char32_t cp : word) {
      uint32_t next = view().child(node, cp);
      if (next == Trie::kNone) next = TRY(add_child(node, cp));
      node = next;
    }
    // The score is log(freq / total): 5 out of 1000 gives about -5.3. A word that comes twice
    // keeps the score of its last nonzero frequency.
    if (freq > 0) logp_[node] = std::log(static_cast<double>(freq)) - log_total;
    return {};
  }

  // The spans keep the length they were made with, so insert takes a new view for each code point
  // while logp_ grows.
  Trie view() const { return Trie(root_, slots_, shift_, logp_); }

  std::vector<uint32_t> root_;
  std::vector<uint64_t> slots_;
  int shift_ = 64;
  std::vector<double> logp_;

 private:
  Result<uint32_t> add_child(uint32_t node, char32_t cp) {
    const auto id = static_cast<uint32_t>(logp_.size());
    // The table was sized for the announced node count; more would overfill it.
    if (id >= max_nodes_) return fail("more dictionary nodes than announced");
    logp_.push_back(Trie::kNotWord);
    // Must split exactly as Trie::child does: a first character beyond the array goes into the
    // hash table under parent 0.
    if (node == 0 && cp < root_.size()) {
      root_[cp] = id;
      return id;
    }
    // Parent and code point take 21 bits each: node 3 with U+4E2D gives 0x604E2D. With the id
    // below them a slot uses 63 bits, and as no id is 0, a filled slot is never 0.
    const uint64_t key = (uint64_t{node} << Trie::kCpBits) | cp;
    // Probes onward from the hashed slot, wrapping at the end. No check for an equal key is
    // needed, since insert calls this only after the lookup found none.
    std::size_t i = Trie::slot(key, shift_);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = (key << Trie::kNodeBits) | id;
    return id;
  }

  std::size_t max_nodes_ = 1;  // the root plus the announced prefixes
};

template <class T>
void put(std::vector<unsigned char>& out, std::size_t at, const std::vector<T>& v) {
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!v.empty()) std::memcpy(out.data() + at, v.data(), v.size() * sizeof(T));
}

}  // namespace

Result<std::vector<unsigned char>> build_image(std::span<const unsigned char> blob) {
  Reader in(blob);
  if (std::memcmp(TRY(in.take(8)), "LVJBLOB1", 8) != 0) return fail("bad magic");
  const auto total = TRY(in.get<uint64_t>());
  const auto count = TRY(in.get<uint32_t>());
  const auto nodes = TRY(in.get<uint32_t>());
  // The logarithm of 0 would make the scores infinite.
  if (total == 0) return fail("empty dictionary");

  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  const double log_total = std::log(static_cast<double>(total));
  h.unknown_logp = std::log(1.0) - log_total;

  TrieBuilder trie;
  TRY(trie.reserve(nodes));
  std::vector<char32_t> word;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t len = TRY(in.get<uint8_t>());
    const unsigned char* bytes = TRY(in.take(len));
    const auto freq = TRY(in.get<uint32_t>());
    word.clear();
    // decode sets n to at least 1 even for a malformed byte, so the loop always advances.
    for (uint32_t i = 0, n = 0; i < len; i += n) word.push_back(decode(bytes + i, bytes + len, n));
    TRY(trie.insert(word, freq, log_total));
  }

  for (double& s : h.start) s = TRY(in.get<double>());
  for (auto& row : h.trans)
    for (double& t : row) t = TRY(in.get<double>());
  h.emit_first = TRY(in.get<uint32_t>());
  h.emit_count = TRY(in.get<uint32_t>());
  std::vector<double> emit(std::size_t{h.emit_count} * 4);
  for (double& v : emit) v = TRY(in.get<double>());
  if (!in.at_end()) return fail("trailing data");

  // Counts the nodes really inserted, root included, which may be fewer than the blob announced.
  h.nodes = static_cast<uint32_t>(trie.logp_.size());
  h.slot_count = static_cast<uint32_t>(trie.slots_.size());
  h.root_count = kRootCount;
  h.shift = trie.shift_;
  const Layout l = layout_of(h);
  std::vector<unsigned char> out(l.total, 0);
  std::memcpy(out.data(), &h, sizeof h);
  put(out, l.root, trie.root_);
  put(out, l.slots, trie.slots_);
  put(out, l.logp, trie.logp_);
  put(out, l.emit, emit);
  return out;
}

Result<Model> view_image(std::span<const unsigned char> image) {
  Header h;
  if (image.size() < sizeof h) return fail("truncated image");
  std::memcpy(&h, image.data(), sizeof h);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return fail("bad image magic");
  // The arrays are read in place as u64 and double, so the base address must be aligned as well as
  // the offsets.
  if (reinterpret_cast<std::uintptr_t>(image.data()) % 8 != 0) return fail("misaligned image");
  // The probe mask needs a power of two, and the shift must match it: 256 slots go with 56, while
  // a smaller shift could index past the table.
  if (h.nodes == 0 || h.root_count != kRootCount || !std::has_single_bit(h.slot_count) ||
      h.shift != 64 - std::countr_zero(h.slot_count))
    return fail("bad image header");
  const Layout l = layout_of(h);
  // Checked before the spans are made, so that each of them ends within the image.
  if (image.size() != l.total) return fail("image size does not match its header");

  // The arrays were written by build_image at these aligned offsets.
  auto at = [&](std::size_t offset) { return image.data() + offset; };
  Model m;
  m.trie = Trie(std::span(reinterpret_cast<const uint32_t*>(at(l.root)), h.root_count),
                std::span(reinterpret_cast<const uint64_t*>(at(l.slots)), h.slot_count), h.shift,
                std::span(reinterpret_cast<const double*>(at(l.logp)), h.nodes));
  m.unknown_logp = h.unknown_logp;
  for (int i = 0; i < 4; ++i) m.start[i] = h.start[i];
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) m.trans[a][b] = h.trans[a][b];
  m.emit_first = h.emit_first;
  m.emit = std::span(reinterpret_cast<const std::array<double, 4>*>(at(l.emit)), h.emit_count);
  return m;
}

}  // namespace lorvix::jieba_seg::model
