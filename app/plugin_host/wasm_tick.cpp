// One pass over the sections: the type and import sections get the tick's
// type and import, the sections that name functions by index get their
// indices moved, and every function body gets a tick call at its start and
// after each loop header. Instructions are decoded for the features the
// engine enables (the core set, sign extension, saturating conversions, bulk
// memory, reference types, multiple values, fixed-width SIMD); anything else
// is refused here or by the loader.
#include "app/plugin_host/wasm_tick.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace lorvix::wasm::tick {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Ids as they stand in the binary. Their numeric order is not the order sections must have in a
// module; rank() gives that.
enum SectionId : std::uint8_t {
  kCustom = 0,
  kType = 1,
  kImport = 2,
  kFunction = 3,
  kTable = 4,
  kMemory = 5,
  kGlobal = 6,
  kExport = 7,
  kStart = 8,
  kElem = 9,
  kCode = 10,
  kData = 11,
  kDataCount = 12,
  kTag = 13,
};

// Where a section may stand among the others; custom sections anywhere.
std::optional<int> rank(std::uint8_t id) {
  // Indexed by section id. Tag (13) ranks 6, between memory and global, and data count (12) ranks
  // 11, between elements and code, so comparing bare ids would refuse modules that are in order.
  static constexpr std::array<int, 14> ranks = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 12, 13, 11, 6};
  if (id >= ranks.size()) return std::nullopt;
  return ranks[id];
}

// Both must equal the entries for kType and kImport in rank(); rewrite() compares against them to
// tell when a section the module lacks has to be written.
constexpr int kTypeRank = 1;
constexpr int kImportRank = 2;

// A cursor over bytes it does not own, which must outlive it and the spans it hands out. `pos_`
// cannot pass the end, because byte() and take() check before they move it. `base_` is where the
// span begins in the module, so a reader over one payload or body still reports module offsets.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes, std::size_t base = 0) : bytes_(bytes), base_(base) {}

  bool done() const { return pos_ == bytes_.size(); }
  std::size_t pos() const { return pos_; }
  std::size_t offset() const { return base_ + pos_; }  // in the whole module

  Result<std::uint8_t, Malformed> byte() {
    if (pos_ >= bytes_.size()) return fail(error("unexpected end"));
    return bytes_[pos_++];
  }
  Result<std::span<const std::uint8_t>, Malformed> take(std::size_t n) {
    // Subtracting from the size cannot wrap, as `pos_` is at most the size; adding a large `n` to
    // `pos_` could.
    if (bytes_.size() - pos_ < n) return fail(error("unexpected end"));
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // LEB128 holds seven bits a byte, lowest group first, with the top bit set while more follow:
  // 0xe5 0x8e 0x26 gives 101 + (14 << 7) + (38 << 14) = 624485.
  Result<std::uint32_t, Malformed> u32() {
    // Wider than the result because a fifth byte reaches up to bit 34; the range check then
    // refuses whatever lies past bit 31.
    std::uint64_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      const std::uint8_t b = TRY(byte());
      value |= std::uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        if (value > 0xffffffffu) return fail(error("integer too large"));
        return static_cast<std::uint32_t>(value);
      }
    }
    return fail(error("integer representation too long"));
  }
  // Any LEB128 number of up to 64 bits, value unused.
  Result<void, Malformed> skip_leb() {
    // Ten groups of seven bits cover 64. Signed and unsigned numbers mark their last byte alike,
    // so one skip serves both.
    for (int i = 0; i < 10; ++i)
      if (!(TRY(byte()) & 0x80)) return {};
    return fail(error("integer representation too long"));
  }
  Result<void, Malformed> skip_name() {
    const std::uint32_t n = TRY(u32());
    TRY(take(n));
    return {};
  }

  // The bytes read since `start`.
  std::span<const std::uint8_t> since(std::size_t start) const { return bytes_.subspan(start, pos_ - start); }

  Malformed error(std::string_view what) const { return Malformed{fmt::format("{} at byte {}", what, base_ + pos_)}; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t base_;
  std::size_t pos_ = 0;
};

// Writes the shortest form: 300 becomes 0xac 0x02. Testing at the bottom lets 0 still produce its
// one byte.
void put_u32(Bytes& out, std::uint32_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void put_section(Bytes& out, std::uint8_t id, const Bytes& payload) {
  out.push_back(id);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  put_bytes(out, payload);
}

// The number types and v128 are 0x7b to 0x7f, funcref is 0x70 and externref 0x6f. Each is a single
// byte, which lets callers read a type with byte().
bool is_value_type(std::uint8_t b) { return (b >= 0x7b && b <= 0x7f) || b == 0x70 || b == 0x6f; }

// Copies instructions and indices with function indices moved. It depends only on the old number
// of function imports, which is also the tick's index, and has no state that changes, so one
// object serves all sections.
class Rewriter {
 public:
  explicit Rewriter(std::uint32_t func_imports) : func_imports_(func_imports), tick_(func_imports) {}

  // Imports come first among function indices, so only the module's own functions shift. With 2
  // function imports the tick is 2: index 1 stays 1 and 2 becomes 3.
  std::uint32_t moved(std::uint32_t func) const { return func >= func_imports_ ? func + 1 : func; }

  Result<void, Malformed> func_index(Reader& in, Bytes& out) const {
    put_u32(out, moved(TRY(in.u32())));
    return {};
  }

  // The tick takes and returns nothing, so the call leaves the operand stack as it found it.
  void tick_call(Bytes& out) const {
    out.push_back(0x10);
    put_u32(out, tick_);
  }

  // Instructions until the reader is exhausted (a body) or, for a constant
  // expression, through its closing `end`.
  Result<void, Malformed> instructions(Reader& in, Bytes& out, bool constant) const {
    // Nesting is not tracked: a body is bounded by its size, so an `end` inside it is just copied,
    // while a constant expression stops at its first `end` and leaves the reader on what follows.
    while (!in.done()) {
      const std::size_t start = in.pos();
      const std::uint8_t op = TRY(in.byte());
      switch (op) {
        case 0x10:  // call
        case 0xd2:  // ref.func
          out.push_back(op);
          TRY(func_index(in, out));
          continue;
        case 0x03:  // loop
          // The block type may be a type index, which still holds because types are only appended.
          // The call must come after the header: a branch to a loop lands there, so each iteration
          // ticks, whereas a call before the header would run once per entry.
          TRY(in.skip_leb());
          copy_from(in, start, out);
          if (!constant) tick_call(out);
          continue;
        case 0x0b:
          out.push_back(op);
          if (constant) return {};
          continue;
        default:
          TRY(immediates(op, in));
          copy_from(in, start, out);
      }
    }
    if (constant) return fail(in.error("constant expression without end"));
    return {};
  }

 private:
  // Copies the bytes of the instruction that began at `start`.
  static void copy_from(const Reader& in, std::size_t start, Bytes& out) { put_bytes(out, in.since(start)); }

  // Bit 6 of the alignment field announces a memory index ahead of the offset. The offset may need
  // 64 bits, hence skip_leb().
  static Result<void, Malformed> memarg(Reader& in) {
    const std::uint32_t align = TRY(in.u32());
    if (align & 0x40) TRY(in.u32());  // a memory index
    return in.skip_leb();
  }

  // Moves the reader past the operands and writes nothing; instructions() then copies the whole
  // instruction. The length must be exact, since one byte off would make an operand read as an
  // opcode, so an opcode of unknown layout is refused.
  static Result<void, Malformed> immediates(std::uint8_t op, Reader& in) {
    if ((op >= 0x45 && op <= 0xc4) || op == 0x00 || op == 0x01 || op == 0x05 || op == 0x0f || op == 0x1a ||
        op == 0x1b || op == 0xd1)
      return {};
    switch (op) {
      case 0x02:  // block
      case 0x04:  // if
        return in.skip_leb();
      case 0x0c:  // br
      case 0x0d:  // br_if
      case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
      case 0x3f: case 0x40:  // memory.size, memory.grow
        return in.skip_leb();
      case 0x0e: {  // br_table
        const std::uint32_t n = TRY(in.u32());
        // The default label follows the `n` listed ones, so a count of 2 reads three labels. An
        // inflated count ends in an error once the bytes run out.
        for (std::uint32_t i = 0; i <= n; ++i) TRY(in.skip_leb());
        return {};
      }
      case 0x11:  // call_indirect
        TRY(in.skip_leb());
        return in.skip_leb();
      case 0x1c: {  // select t*
        const std::uint32_t n = TRY(in.u32());
        for (std::uint32_t i = 0; i < n; ++i)
          if (!is_value_type(TRY(in.byte()))) return fail(in.error("unsupported value type"));
        return {};
      }
      case 0x41: case 0x42:
        return in.skip_leb();
      case 0x43:
        // Float constants are raw bytes, 4 or 8 of them, so a set top bit does not mean that
        // another byte follows.
        TRY(in.take(4));
        return {};
      case 0x44:
        TRY(in.take(8));
        return {};
      case 0xd0:  // ref.null
        TRY(in.byte());
        return {};
      case 0xfc:
        return prefixed_fc(in);
      case 0xfd:
        return prefixed_fd(in);
      default:
        if (op >= 0x28 && op <= 0x3e) return memarg(in);
        return fail(in.error(fmt::format("unsupported instruction 0x{:02x}", op)));
    }
  }

  static Result<void, Malformed> prefixed_fc(Reader& in) {
    const std::uint32_t sub = TRY(in.u32());
    // The saturating conversions, which have no operands in the code.
    if (sub <= 7) return {};
    switch (sub) {
      case 8: case 10: case 12: case 14:  // memory.init, memory.copy, table.init, table.copy
        TRY(in.skip_leb());
        return in.skip_leb();
      case 9: case 11: case 13: case 15: case 16: case 17:
        return in.skip_leb();
      default:
        return fail(in.error(fmt::format("unsupported instruction 0xfc {}", sub)));
    }
  }

  static Result<void, Malformed> prefixed_fd(Reader& in) {
    const std::uint32_t sub = TRY(in.u32());
    // Plain vector loads and stores; the two loads that zero the other lanes are numbered apart,
    // at 92 and 93.
    if (sub <= 11 || sub == 92 || sub == 93) return memarg(in);
    if (sub == 12 || sub == 13) {  // v128.const, i8x16.shuffle
      TRY(in.take(16));
      return {};
    }
    if (sub >= 21 && sub <= 34) {  // lane extract and replace
      TRY(in.byte());
      return {};
    }
    if (sub >= 84 && sub <= 91) {  // lane loads and stores
      TRY(memarg(in));
      TRY(in.byte());
      return {};
    }
    // The remaining vector instructions work on the stack alone. The number is LEB128, so from 128
    // on it takes two bytes.
    if (sub <= 0xff) return {};
    return fail(in.error(fmt::format("unsupported instruction 0xfd {}", sub)));
  }

  std::uint32_t func_imports_;
  std::uint32_t tick_;
};

// Bit 0 of the flags says that a maximum follows the minimum. Both are skipped at up to 64 bits.
Result<void, Malformed> limits(Reader& in) {
  const std::uint8_t flags = TRY(in.byte());
  TRY(in.skip_leb());
  if (flags & 1) TRY(in.skip_leb());
  return {};
}

// Counts the function imports and checks that every entry decodes.
Result<std::uint32_t, Malformed> count_func_imports(std::span<const std::uint8_t> payload, std::size_t base) {
  Reader in(payload, base);
  const std::uint32_t n = TRY(in.u32());
  // Other kinds are decoded only to reach the next entry, as they take no function index. Imports
  // of a function, a memory and a function count 2, so the tick is function 2 although it is the
  // fourth import.
  std::uint32_t funcs = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    TRY(in.skip_name());
    TRY(in.skip_name());
    switch (TRY(in.byte())) {
      case 0x00:
        TRY(in.skip_leb());
        ++funcs;
        break;
      case 0x01:
        TRY(in.byte());
        TRY(limits(in));
        break;
      case 0x02:
        TRY(limits(in));
        break;
      case 0x03:
        TRY(in.byte());
        TRY(in.byte());
        break;
      case 0x04:
        TRY(in.byte());
        TRY(in.skip_leb());
        break;
      default:
        return fail(in.error("unknown import kind"));
    }
  }
  if (!in.done()) return fail(in.error("section longer than its entries"));
  return funcs;
}

struct Section {
  std::uint8_t id;
  std::span<const std::uint8_t> payload;
  std::size_t offset;  // of the payload in the module
};

// Adds `extra` as the last entry, so existing entries keep their positions and the new one gets
// the old count as its index. The count is encoded anew because it may need another byte, as from
// 127 to 128.
Result<Bytes, Malformed> vec_prefix_plus_one(std::span<const std::uint8_t> payload, std::size_t base,
                                             std::span<const std::uint8_t> extra) {
  Reader in(payload, base);
  const std::uint32_t n = TRY(in.u32());
  if (n == 0xffffffffu) return fail(in.error("too many entries"));
  Bytes out;
  put_u32(out, n + 1);
  put_bytes(out, payload.subspan(in.pos()));
  put_bytes(out, extra);
  return out;
}

// 0x60 opens a function type; the zeros are its empty parameter and result lists.
Bytes tick_type_entry() { return {0x60, 0x00, 0x00}; }

// `type_index` must be the old type count, the position at which the tick's type is appended.
Bytes tick_import_entry(std::uint32_t type_index) {
  Bytes out;
  put_u32(out, static_cast<std::uint32_t>(kTickModule.size()));
  out.insert(out.end(), kTickModule.begin(), kTickModule.end());
  put_u32(out, static_cast<std::uint32_t>(kTickName.size()));
  out.insert(out.end(), kTickName.begin(), kTickName.end());
  out.push_back(0x00);
  put_u32(out, type_index);
  return out;
}

// A vector section: its count, every entry through `entry`, nothing after.
template <class Entry>
Result<Bytes, Malformed> rewrite_entries(const Section& s, Entry&& entry) {
  Reader in(s.payload, s.offset);
  Bytes out;
  const std::uint32_t n = TRY(in.u32());
  put_u32(out, n);
  for (std::uint32_t i = 0; i < n; ++i) TRY(entry(in, out));
  if (!in.done()) return fail(in.error("section longer than its entries"));
  return out;
}

Result<void, Malformed> export_entry(Reader& in, Bytes& out, const Rewriter& rw) {
  const std::size_t start = in.pos();
  TRY(in.skip_name());
  const std::uint8_t kind = TRY(in.byte());
  put_bytes(out, in.since(start));
  // Only function exports move; the rewrite adds no table, memory, global or tag.
  if (kind == 0x00) return rw.func_index(in, out);
  put_u32(out, TRY(in.u32()));
  return {};
}

Result<void, Malformed> global_entry(Reader& in, Bytes& out, const Rewriter& rw) {
  out.push_back(TRY(in.byte()));  // value type
  out.push_back(TRY(in.byte()));  // mutability
  // An initializer may hold a ref.func, so it goes through the rewriter instead of being copied.
  return rw.instructions(in, out, true);
}

Result<void, Malformed> elem_entry(Reader& in, Bytes& out, const Rewriter& rw) {
  const std::uint32_t flags = TRY(in.u32());
  if (flags > 7) return fail(in.error("unknown element segment kind"));
  put_u32(out, flags);
  // Bit 0 set means no table and offset; otherwise bit 1 announces a table index. Bit 2 swaps
  // function indices for expressions. Flags 2 thus read table, offset, kind byte, indices, while
  // flags 4 read offset and expressions without a type byte.
  const bool passive_or_declared = flags & 1;
  const bool explicit_table = (flags & 2) && !passive_or_declared;
  const bool expressions = flags & 4;
  if (explicit_table) put_u32(out, TRY(in.u32()));
  if (!passive_or_declared) TRY(rw.instructions(in, out, true));
  if (flags & 3) out.push_back(TRY(in.byte()));  // element kind or reference type
  const std::uint32_t count = TRY(in.u32());
  put_u32(out, count);
  for (std::uint32_t k = 0; k < count; ++k) {
    if (expressions) {
      TRY(rw.instructions(in, out, true));
    } else {
      TRY(rw.func_index(in, out));
    }
  }
  return {};
}

// A body: its locals unchanged, a tick call, then its instructions.
Result<void, Malformed> code_entry(Reader& in, Bytes& out, const Rewriter& rw) {
  const std::uint32_t size = TRY(in.u32());
  // Taken after the size is read, so errors inside the body name their place in the module.
  const std::size_t at = in.offset();
  const auto body = TRY(in.take(size));
  Reader b(body, at);
  const std::uint32_t groups = TRY(b.u32());
  for (std::uint32_t g = 0; g < groups; ++g) {
    TRY(b.u32());
    if (!is_value_type(TRY(b.byte()))) return fail(b.error("unsupported value type"));
  }
  Bytes body_out(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(b.pos()));
  rw.tick_call(body_out);
  TRY(rw.instructions(b, body_out, false));
  // The size is measured after the rewrite: tick calls lengthen the body, and an index moved from
  // 127 to 128 takes one byte more.
  put_u32(out, static_cast<std::uint32_t>(body_out.size()));
  put_bytes(out, body_out);
  return {};
}

Result<Bytes, Malformed> rewrite(std::span<const std::uint8_t> module) {
  static constexpr std::array<std::uint8_t, 8> kHeader = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  if (module.size() < kHeader.size() || !std::equal(kHeader.begin(), kHeader.end(), module.begin()))
    return fail(Malformed{"not a WebAssembly 1.0 module"});

  std::vector<Section> sections;
  Reader in(module);
  TRY(in.take(kHeader.size()));
  int last_rank = 0;
  while (!in.done()) {
    const std::uint8_t id = TRY(in.byte());
    const auto r = rank(id);
    if (!r) return fail(in.error(fmt::format("unknown section {}", id)));
    if (*r != 0) {
      // The strict comparison refuses a repeated section as well as a misplaced one.
      if (*r <= last_rank) return fail(in.error(fmt::format("section {} out of order", id)));
      last_rank = *r;
    }
    const std::uint32_t size = TRY(in.u32());
    const std::size_t offset = in.pos();
    sections.push_back(Section{id, TRY(in.take(size)), offset});
  }

  std::uint32_t types = 0;
  std::uint32_t func_imports = 0;
  // Both counts are needed before any output, as the tick's entries and the moved indices are
  // built from them. A missing section leaves its count at 0.
  for (const auto& s : sections) {
    if (s.id == kType) types = TRY(Reader(s.payload, s.offset).u32());
    if (s.id == kImport) func_imports = TRY(count_func_imports(s.payload, s.offset));
  }
  Rewriter rw(func_imports);
  const Bytes type_entry = tick_type_entry();
  const Bytes import_entry = tick_import_entry(types);

  Bytes out(kHeader.begin(), kHeader.end());
  out.reserve(module.size() + module.size() / 16 + 64);
  bool type_done = false;
  bool import_done = false;
  // Writes a one-entry type or import section where the module has none, just before the first
  // section that ranks above it. If a module starts with its function section (rank 3), both are
  // written there; if it starts with imports, only the type section is.
  auto fill_before = [&](int next_rank) {
    if (!type_done && next_rank > kTypeRank) {
      Bytes payload{0x01};
      put_bytes(payload, type_entry);
      put_section(out, kType, payload);
      type_done = true;
    }
    if (!import_done && next_rank > kImportRank) {
      Bytes payload{0x01};
      put_bytes(payload, import_entry);
      put_section(out, kImport, payload);
      import_done = true;
    }
  };
  for (const auto& s : sections) {
    if (s.id != kCustom) fill_before(*rank(s.id));
    switch (s.id) {
      case kType:
        put_section(out, s.id, TRY(vec_prefix_plus_one(s.payload, s.offset, type_entry)));
        type_done = true;
        break;
      case kImport:
        put_section(out, s.id, TRY(vec_prefix_plus_one(s.payload, s.offset, import_entry)));
        import_done = true;
        break;
      case kExport:
        put_section(out, s.id, TRY(rewrite_entries(s, [&](Reader& r, Bytes& b) { return export_entry(r, b, rw); })));
        break;
      case kStart: {
        Reader r(s.payload, s.offset);
        Bytes payload;
        TRY(rw.func_index(r, payload));
        if (!r.done()) return fail(r.error("section longer than its entries"));
        put_section(out, s.id, payload);
        break;
      }
      case kGlobal:
        put_section(out, s.id, TRY(rewrite_entries(s, [&](Reader& r, Bytes& b) { return global_entry(r, b, rw); })));
        break;
      case kElem:
        put_section(out, s.id, TRY(rewrite_entries(s, [&](Reader& r, Bytes& b) { return elem_entry(r, b, rw); })));
        break;
      case kCode:
        put_section(out, s.id, TRY(rewrite_entries(s, [&](Reader& r, Bytes& b) { return code_entry(r, b, rw); })));
        break;
      // Copied as they are. The function section, for one, lists type indices, which appending a
      // type does not change.
      default:
        out.push_back(s.id);
        put_u32(out, static_cast<std::uint32_t>(s.payload.size()));
        put_bytes(out, s.payload);
    }
  }
  // Ranks above every section, so a module that ends before the import section still gets what it
  // lacks.
  fill_before(100);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>, Malformed> instrument(std::span<const std::uint8_t> module) {
  return rewrite(module);
}

}  // namespace lorvix::wasm::tick
