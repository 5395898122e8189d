// Collecting reads each file once, on its canonical path and without
// following any link below the source folder, so a link swapped in after the
// checks cannot stage a file from elsewhere.
#include "app/import_ai/assets.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/import/text/lint_snapshot.hpp"
#include "app/import_ai/pipeline.hpp"
#include "app/import_model/detect.hpp"
#include "app/import_model/meta_edit.hpp"
#include "app/import_model/store.hpp"
#include "app/storage/media_ingest.hpp"
#include "core/base/ascii.hpp"
#include "core/base/sha256.hpp"
#include "core/base/url.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::import::assets {

namespace {

constexpr std::string_view kRefused = "仅自动导入文档相对路径图片，不自动下载远程图片";
constexpr std::string_view kMissing = "缺少原始图片文件";
constexpr std::string_view kReadFailed = "读取原始图片失败";

// An empty `part` counts as contained in any text, so a caller looking for a NUL has to pass its
// length explicitly.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Splits at '/' alone, which suffices because reference_path has already turned backslashes into
// slashes. "img/a.png" gives "a.png", and a name without a slash comes back whole.
std::string file_name_of(std::string_view reference) {
  const std::size_t slash = reference.rfind('/');
  return std::string(slash == std::string_view::npos ? reference : reference.substr(slash + 1));
}

// A leading dot does not count, so ".png" has no extension. "fig.1" does have one, which means
// collect_reference reports it missing instead of trying "fig.1.png".
bool has_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0;
}

bool is_accepted_extension(std::string_view ext) {
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "pdf";
}

// Expects an extension that is_accepted_extension has let through: whatever is not png, jpg or
// jpeg is compared with the PDF signature.
bool signature_matches(std::string_view ext, std::string_view bytes) {
  if (ext == "png") return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  if (ext == "jpg" || ext == "jpeg") return bytes.starts_with("\xFF\xD8\xFF");
  return bytes.starts_with("%PDF-");
}

// `path` lies at or below `folder`, component by component.
bool is_within(const fs::path& path, const fs::path& folder) {
  // Comparing whole components keeps "/a/bc" out of "/a/b", which a plain string prefix would let
  // in. A path shorter than the folder runs out first and is not within it.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

// A fresh buffer of many MiB otherwise takes a page fault every 4 KiB as
// read() fills it; in 2 MiB pages that is a few hundred times fewer.
void advise_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  // Only whole 2 MiB pages inside the buffer are advised, so the start rounds up and the end
  // rounds down. A 4 MiB buffer starting at 1 MiB gives 2 to 4 MiB, one page; a small buffer can
  // leave nothing, and the call is skipped. The result is ignored because this is only a hint.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// At most `limit` bytes of an open file, read straight into a buffer of
// the size the file claims (it may still grow or shrink); none on a read error.
std::optional<std::string> read_at_most(int fd, std::size_t limit, std::size_t size_hint) {
  // The buffer is not zeroed first: read() fills it, and clearing 20 MiB
  // that is overwritten at once costs a tenth of the read.
  std::string out;
  // Kept outside the lambda because the buffer may be filled in several rounds:
  // resize_and_overwrite preserves the bytes already there when it grows, and the next round goes
  // on from `filled`.
  std::size_t filled = 0;
  bool failed = false;
  const auto fill = [&](char* data, std::size_t capacity) {
    advise_huge_pages(data + filled, capacity - filled);
    while (filled < capacity) {
      const ssize_t n = ::read(fd, data + filled, capacity - filled);
      if (n < 0) {
        // A read interrupted by a signal has lost nothing and is simply repeated.
        if (errno == EINTR || errno == EAGAIN) continue;
        failed = true;
        return filled;
      }
      // Zero means the end of the file. The value returned here becomes the length of the string,
      // so the unused rest of the buffer is cut off.
      if (n == 0) return filled;
      filled += static_cast<std::size_t>(n);
    }
    return filled;
  };
  // The extra byte lets a file of exactly the claimed size finish in one round: 1000 bytes leave a
  // buffer of 1001 short, which proves the end was met. With no room to spare, a second and larger
  // round would be needed just to see the end.
  std::size_t capacity = std::min(limit, size_hint + 1);
  for (;;) {
    out.resize_and_overwrite(capacity, fill);
    if (failed) return std::nullopt;
    // A buffer that was not filled means the end of the file; a full one at `limit` stops without
    // telling whether more follows. Otherwise the file outgrew its claimed size and the buffer at
    // least doubles, to no less than 64 KiB unless the limit is lower.
    if (filled < capacity || capacity >= limit) break;
    capacity = std::min(limit, std::max<std::size_t>(capacity * 2, 1 << 16));
  }
  return out;
}

// A match outside comments (in TeX-like text) that counts.
bool counts(std::string_view text, bool tex_like, const regex::Match& m) {
  // In text that is not TeX-like a '%' is an ordinary character, so "100% done" before a picture
  // does not hide it.
  return !(tex_like && capture_is_in_tex_comment(text, m));
}

// The options are written back exactly as the pattern captured them; a match without any gives
// plain \includegraphics{assets/name}.
std::string include_of(const regex::Match& m, std::string_view name) {
  return fmt::format("\\includegraphics{}{{assets/{}}}", m.named("options").value_or(""), name);
}

// Recognises the mark that mark_error leaves. A candidate whose error has another code does not
// count.
bool has_asset_error(const CandidateQuestion& c) {
  return c.error && c.error->code == kAssetCode;
}

}  // namespace

const regex::Regex& image_re() {
  // Compiled once, on the first call, and shared from then on; the initialisation of a local
  // static is thread-safe.
  static const regex::Regex re = regex::Regex::must(kImagePattern, "图片引用正则表达式无法编译");
  return re;
}

bool is_tex_like(std::string_view text) {
  return contains(text, "%%LORVIX-META") || contains(text, "\\begin{") || contains(text, "\\includegraphics");
}

bool capture_is_in_tex_comment(std::string_view text, const regex::Match& match) {
  // Only the line the match starts on matters, since a TeX comment ends at the newline. Without a
  // newline before the match the line starts at 0.
  const std::size_t start = match.begin();
  const std::size_t line_start = [&] {
    const std::size_t nl = text.substr(0, start).rfind('\n');
    return nl == std::string_view::npos ? 0 : nl + 1;
  }();
  const std::string_view before = text.substr(line_start, start - line_start);
  const std::size_t pct = before.rfind('%');
  if (pct == std::string_view::npos) return false;
  // The backslashes directly before the '%' decide whether it is escaped. In "50\% " there is one,
  // an odd number, so the '%' is literal; in "\\% " there are two, which form a line break, and
  // the '%' opens a comment.
  std::size_t slashes = 0;
  for (std::size_t i = pct; i > 0 && before[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 0;
}

std::string reference_path(const regex::Match& match) {
  std::string_view raw;
  bool wiki = false;
  // Each way of writing a picture has its own named group, and the first one that took part in the
  // match supplies the path. If none did, the path stays empty.
  for (std::string_view group : {"tex", "wiki", "md", "word"}) {
    if (auto g = match.named(group); g && match.matched(*image_re().group_index(group))) {
      raw = *g;
      wiki = group == "wiki";
      break;
    }
  }
  // A wiki reference may carry a display part after '|': "a.png|300" gives "a.png". Without a '|',
  // find returns npos and the whole text is kept.
  if (wiki) raw = raw.substr(0, raw.find('|'));
  raw = utf8::trim(raw);
  // A path in angle brackets may hold spaces and ends at '>'. Otherwise a title is cut off at the
  // first space followed by a quote, so that a.png "Figure 1" gives a.png.
  if (raw.starts_with('<')) {
    raw.remove_prefix(1);
    raw = raw.substr(0, raw.find('>'));
  } else {
    raw = raw.substr(0, raw.find(" \""));
  }
  // Decoding comes after the cuts, so an encoded '>' or quote inside a name is not taken for a
  // delimiter. It can produce bytes that are not UTF-8, hence the lossy conversion. "my%20fig.png"
  // becomes "my fig.png".
  std::string out = utf8::to_valid_lossy(url::percent_decode(raw));
  // Also catches backslashes that decoding has just produced. Later steps, such as the test for a
  // leading '/' and file_name_of, look for '/' only.
  std::ranges::replace(out, '\\', '/');
  return out;
}

// META holds bare file names while references are paths, so "a.png" becomes "assets/a.png". Names
// that fail validation are dropped silently, and a missing or non-list `media` field gives an
// empty result.
std::vector<std::string> declared_media_references(const std::map<std::string, MetaValue>& meta) {
  std::vector<std::string> out;
  auto it = meta.find("media");
  if (it == meta.end() || !it->second.as_list()) return out;
  for (const std::string& item : *it->second.as_list())
    if (media_ingest::validate_logical_name(item)) out.push_back("assets/" + item);
  return out;
}

// Parses the text anew on each call, so the answer reflects edits made to the candidate just
// before. A missing field and one that is not a list both give an empty result.
std::vector<std::string> media_names(std::string_view tex) {
  const MetaParse meta = meta::parse_meta(tex);
  auto it = meta.map.find("media");
  if (it == meta.map.end() || !it->second.as_list()) return {};
  return *it->second.as_list();
}

// Replaces the whole list, so a caller that wants to add a name reads media_names first and passes
// the old names along. The text is assigned only after the edit has succeeded; on failure the
// candidate keeps what it had.
Result<void, std::string> set_media_names(CandidateQuestion& candidate, const std::vector<std::string>& names) {
  if (!meta::parse_meta(candidate.tex).closed) return fail(std::string("候选 META 块不完整"));
  std::vector<std::string> quoted;
  for (const std::string& n : names) quoted.push_back(detect::quote_list_item(n));
  auto edited = meta_edit::set_meta_field(candidate.tex, "media", "[" + join(quoted, ", ") + "]");
  if (!edited) return fail(edited.error().message());
  candidate.tex = std::move(*edited);
  return {};
}

// With a.png listed and staged under a new name, a.png leaves the list and the new name goes to
// its end. When both names are equal nothing is erased, and the entry keeps its place.
void replace_stale_media_name(std::vector<std::string>& names, std::string_view stale, std::string_view staged) {
  if (stale != staged) std::erase(names, stale);
  push_unique(names, staged);
}

void push_unique(std::vector<std::string>& list, std::string_view text) {
  if (std::ranges::find(list, text) == list.end()) list.emplace_back(text);
}

// Keeps the first occurrence of each message in its original order. The search is linear, which
// suits the short lists passed here.
std::vector<std::string> dedup_messages(std::vector<std::string> messages) {
  std::vector<std::string> out;
  for (std::string& m : messages)
    if (std::ranges::find(out, m) == out.end()) out.push_back(std::move(m));
  return out;
}

// Notes accumulate while the error is replaced: after calls with A and then B the note reads A,
// newline, B, and the error carries only B. The code set here is what has_asset_error looks for
// when a carrier for leftovers is chosen.
void mark_error(CandidateQuestion& candidate, std::string_view message) {
  if (candidate.note && !candidate.note->empty())
    *candidate.note += "\n" + std::string(message);
  else
    candidate.note = std::string(message);
  candidate.error = InboxError{.code = std::string(kAssetCode), .message = std::string(message), .retryable = false,
                               .attempts = 1};
}

std::vector<WordImageWindowAnchor> word_image_window_anchors(std::string_view text,
                                                             std::span<const ai_split::WindowRange> ranges) {
  const bool tex_like = is_tex_like(text);
  std::vector<WordImageWindowAnchor> out;
  image_re().for_each(text, [&](const regex::Match& m) {
    if (!counts(text, tex_like, m)) return;
    // The window stays empty when the match lies in none of the ranges; the Word binding then
    // sends the picture to review.
    WordImageWindowAnchor anchor{.window = std::nullopt, .reference = reference_path(m)};
    // Ranges are half open, so with 0 to 100 and 100 to 200 a match at 100 belongs to the second.
    // Should ranges overlap, the first one that covers the start wins.
    for (std::size_t w = 0; w < ranges.size(); ++w)
      if (ranges[w].start <= m.begin() && m.begin() < ranges[w].end) {
        anchor.window = w;
        break;
      }
    out.push_back(std::move(anchor));
  });
  return out;
}

// ---- Collecting ----

LocalAssets LocalAssets::collect(std::string_view text, const fs::path& source_folder) {
  LocalAssets out;
  // `seen` and `total` span both passes below, so a picture both shown in the text and listed in
  // META is read and counted once.
  std::set<std::string> seen;
  std::uint64_t total = 0;
  const bool tex_like = is_tex_like(text);
  image_re().for_each(text, [&](const regex::Match& m) {
    if (counts(text, tex_like, m)) out.collect_reference(source_folder, reference_path(m), seen, total);
  });
  const MetaParse meta = meta::parse_meta(text);
  // The media list is taken only from a complete META block.
  if (meta.closed)
    for (const std::string& ref : declared_media_references(meta.map))
      out.collect_reference(source_folder, ref, seen, total);
  return out;
}

void LocalAssets::collect_reference(const fs::path& source_folder, const std::string& reference,
                                    std::set<std::string>& seen, std::uint64_t& total_bytes) {
  // Past this point a reference ends up in exactly one place: in `errors` with its reason, or in
  // `available` with its bytes in `image_bytes`. A repeated reference returns here and keeps its
  // first outcome.
  if (!seen.insert(reference).second) return;
  const auto refuse = [&](std::string_view message) { errors[reference] = std::string(message); };
  // The colon catches URLs as well as drive letters such as "C:/x". A leading slash must be
  // refused because joining an absolute path to the folder would discard the folder. The NUL needs
  // its explicit length, as it would otherwise be an empty string, which is found in every
  // reference.
  if (reference.starts_with('/') || contains(reference, ":") || contains(reference, std::string_view("\0", 1)))
    return refuse(kRefused);
  std::error_code ec;
  // The folder is made canonical so that is_within can compare it component by component with the
  // canonical path of the picture.
  const fs::path folder = fs::canonical(source_folder, ec);
  if (ec) return refuse("原始文档目录不存在");

  fs::path chosen = folder / fs::path(reference);
  if (!fs::exists(chosen, ec)) {
    if (has_extension(file_name_of(reference))) return refuse(kMissing);
    std::vector<fs::path> found;
    // The extension is appended, not substituted: "fig" is tried as "fig.png" and so on. All four
    // are tried even after a hit, because fig.png next to fig.pdf makes the reference ambiguous
    // and it is refused.
    for (std::string_view ext : {"png", "jpg", "jpeg", "pdf"}) {
      fs::path probe = chosen;
      probe += "." + std::string(ext);
      if (fs::is_regular_file(probe, ec)) found.push_back(std::move(probe));
    }
    if (found.empty()) return refuse(kMissing);
    if (found.size() > 1) return refuse("未带扩展名的图片引用对应多个本地文件，请写明 .png/.jpg/.pdf 后重试");
    chosen = std::move(found.front());
  }
  // Resolves both ".." and links, so the containment test sees where the path really leads. A link
  // to a file inside the folder is accepted, and one that leads out is refused.
  const fs::path canonical = fs::canonical(chosen, ec);
  if (ec) return refuse(kReadFailed);
  if (!is_within(canonical, folder)) return refuse("图片路径超出原始文档目录");
  if (media_ingest::source_path_is_sensitive(canonical)) return refuse("图片引用指向敏感文件位置");
  // Taken from the resolved file, not from the reference, so a link is judged by its target. The
  // substr drops the dot, or nothing when there is no extension; "A.PNG" gives "png".
  const std::string ext = ascii::to_lower(canonical.extension().string().substr(canonical.has_extension() ? 1 : 0));
  // A Word document shows an equation of an older equation editor through
  // such a picture: the teacher must learn that a formula may be missing.
  if (ext == "wmf" || ext == "emf")
    return refuse(
        "WMF/EMF 格式的图片无法显示（旧版公式编辑器写的公式就存成这种图片，这里可能缺了一个公式），"
        "请在 Word 中把它转换为公式或另存为 PNG 后重试");
  if (!utf8::is_valid(ext) || !is_accepted_extension(ext))
    return refuse("图片格式尚不支持本地 PDF 编译，请转换为 PNG、JPEG 或 PDF 后重试");

  // The path is made relative again because the file is opened from the folder downwards. Since
  // `canonical` has its links resolved already, a link met during this open was not there when the
  // path was checked.
  auto fd = os::open_regular_beneath(folder, canonical.lexically_relative(folder));
  if (!fd) {
    const bool not_a_file = fd.error().code == std::errc::is_a_directory ||
                            fd.error().code == std::errc::invalid_argument;
    return refuse(not_a_file ? "引用不是图片文件" : kReadFailed);
  }
  // Type and size are asked of the open descriptor, so they describe the very file that is read
  // next, whatever happens to its path meanwhile.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return refuse("读取图片属性失败");
  if (!S_ISREG(st.st_mode)) return refuse("引用不是图片文件");
  // Reading one byte past the limit tells a file of exactly the allowed size, which passes, from a
  // longer one, which the next check refuses, without reading the rest of it.
  auto bytes = read_at_most(fd->get(), kMaxImageBytes + 1, static_cast<std::size_t>(st.st_size));
  if (!bytes) return refuse(kReadFailed);
  if (bytes->size() > kMaxImageBytes) return refuse("单张图片超过 20 MiB");
  if (!signature_matches(ext, *bytes)) return refuse("图片内容与扩展名不匹配");
  // A refused picture is not added to the total, so a smaller one later in the text may still fit.
  // With 95 MiB taken, one of 10 MiB is refused and one of 4 MiB after it is accepted.
  if (total_bytes + bytes->size() > kMaxTotalBytes) return refuse("文档图片累计超过 100 MiB，请分批导入");
  total_bytes += bytes->size();
  // The name depends on content and extension only. Two references to identical pictures therefore
  // share one staged name and one entry in `image_bytes`, but each has its own entry in
  // `available` and each adds to the total.
  std::string name = "import-" + sha256::hex(*bytes) + "." + ext;
  // This copies `name`, so it has to come before the line that moves it away.
  available.push_back(AvailableImage{.reference = reference, .staged_name = name});
  image_bytes.try_emplace(std::move(name), std::move(*bytes));
}

// ---- Binding ----

namespace {

// One candidate while its pictures are bound: the META media list it came
// with, the list it ends with, what was bound to it and what its note will say.
struct CandidateBinding {
  // `declared` stays as it was read, while `names` starts as its copy and changes with each
  // binding. Later steps compare with `declared` to tell what the candidate listed itself from
  // what was added.
  std::vector<std::string> declared;
  std::vector<std::string> names;
  std::set<std::string> bound;
  std::vector<std::string> messages;
};

// The three records serve different readers: `used` spans all candidates and shows which pictures
// are left over, `bound` decides which notes of this candidate are outdated, and `names` becomes
// its META list.
void bind_image(CandidateBinding& b, std::set<std::string>& used, std::string_view stale, const std::string& staged) {
  used.insert(staged);
  b.bound.insert(staged);
  replace_stale_media_name(b.names, stale, staged);
}

// Each picture reference of the text pointed at its staged name; one that
// cannot be resolved stays as written and says why.
void bind_inline_references(const LocalAssets& assets, CandidateQuestion& c, CandidateBinding& b,
                            std::set<std::string>& used) {
  const bool tex_like = is_tex_like(c.tex);
  // `c.tex` keeps its old content until the replacement is complete, so the positions in `m` still
  // fit the text that `counts` inspects.
  c.tex = image_re().replace_all(c.tex, [&](const regex::Match& m) -> std::string {
    if (!counts(c.tex, tex_like, m)) return std::string(m.str());
    const std::string ref = reference_path(m);
    const auto resolved = candidate::resolve_image_reference(ref, assets.available);
    switch (resolved.kind) {
      case candidate::ImageResolution::Kind::Unique:
        // The file name in the reference is passed as the stale name: if META lists a.png and the
        // text shows img/a.png, the META entry gives way to the staged name.
        bind_image(b, used, file_name_of(ref), resolved.image->staged_name);
        return include_of(m, resolved.image->staged_name);
      case candidate::ImageResolution::Kind::Missing: {
        // A reference that collecting refused has its reason recorded under the same spelling. One
        // without a record was not among the collected references and gets the general message.
        auto e = assets.errors.find(ref);
        b.messages.push_back("图片 " + ref + "：" +
                             (e != assets.errors.end() ? e->second : std::string("原文附件清单没有这张图片，请核对原始引用")));
        return std::string(m.str());
      }
      case candidate::ImageResolution::Kind::Ambiguous:
        b.messages.push_back("图片 " + ref + " 对应多张同名文件，请保留原始相对路径");
        return std::string(m.str());
    }
    return std::string(m.str());
  });
}

// The pictures its META lists by file name, and why the unreadable ones it
// lists are missing (unless a reference in the text said so already).
void bind_declared_media(const LocalAssets& assets, CandidateBinding& b, std::set<std::string>& used) {
  // Matches by file name alone, so a listed "a.png" takes "img/a.png" even if the candidate's text
  // does not show it. The comparison uses `declared` because bind_image changes `names` during the
  // loop.
  for (const AvailableImage& a : assets.available) {
    const std::string file = file_name_of(a.reference);
    if (std::ranges::find(b.declared, file) != b.declared.end()) bind_image(b, used, file, a.staged_name);
  }
  for (const auto& [ref, message] : assets.errors) {
    if (std::ranges::find(b.declared, file_name_of(ref)) == b.declared.end()) continue;
    if (std::ranges::any_of(b.messages, [&](const std::string& m) { return contains(m, ref); })) continue;
    b.messages.push_back("图片 " + ref + "：" + message);
  }
}

// The media list into the candidate's META and its pictures to where its import keeps them.
void stage_media(const LocalAssets& assets, const store::PictureWriter& write, CandidateQuestion& c, CandidateBinding& b) {
  // With no names left to list, META is not touched at all.
  if (b.names.empty()) return;
  if (meta::parse_meta(c.tex).closed) {
    // A list that cannot be written adds a message but does not stop the staging below, so the
    // pictures are still kept for whoever repairs the candidate.
    if (auto set = set_media_names(c, b.names); !set) b.messages.push_back("写入附件 META 失败：" + set.error());
  } else if (!b.declared.empty()) {
    b.messages.push_back("候选 META 块不完整，无法验证既有附件声明");
  }
  for (const std::string& name : b.names) {
    if (auto bytes = assets.image_bytes.find(name); bytes != assets.image_bytes.end()) {
      if (auto staged = write(c.item_id, name, bytes->second); !staged)
        b.messages.push_back("暂存附件 " + name + " 失败：" + staged.error().message());
    } else if (std::ranges::find(b.declared, name) != b.declared.end()) {
      // Reached for a name the candidate listed itself and that no collected picture replaced.
      b.messages.push_back("附件 " + name + " 没有可用原始字节");
    }
  }
}

// The OCR's note lines about a picture it could not place, for the pictures bound now.
void drop_stale_ocr_notes(const LocalAssets& assets, CandidateQuestion& c, const std::set<std::string>& bound) {
  if (!c.note) return;
  std::vector<std::string> kept;
  std::string_view note = *c.note;
  // `<=` together with size + 1 as the end mark lets the part after the last newline count as a
  // line, even when empty. For "a\nb" the position goes 0, 2, 4, and 4 exceeds the size of 3.
  for (std::size_t at = 0; at <= note.size();) {
    const std::size_t nl = note.find('\n', at);
    const std::string_view line = note.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? note.size() + 1 : nl + 1;
    // A line goes only if its picture was bound to this candidate; one bound elsewhere leaves the
    // note as it is.
    const bool stale = std::ranges::any_of(assets.available, [&](const AvailableImage& a) {
      return bound.contains(a.staged_name) && line.starts_with("图片 " + a.reference + " 未能在 OCR");
    });
    if (!stale) kept.emplace_back(line);
  }
  const std::string joined = join(kept, "\n");
  // A note that lost all its lines becomes absent rather than empty.
  c.note = joined.empty() ? std::nullopt : std::optional<std::string>(joined);
}

void bind_one_candidate(const LocalAssets& assets, const store::PictureWriter& write, CandidateQuestion& c,
                        std::set<std::string>& used) {
  CandidateBinding b{.declared = media_names(c.tex)};
  b.names = b.declared;
  bind_inline_references(assets, c, b, used);
  bind_declared_media(assets, b, used);
  stage_media(assets, write, c, b);
  drop_stale_ocr_notes(assets, c, b.bound);
  // Taken after the references and the META list have been rewritten, so that the snapshot
  // describes the final text.
  c.lint = lint_snapshot(c.tex);
  // All messages of one candidate are joined into a single error, because a second mark_error
  // would replace the first one's message.
  if (!b.messages.empty()) mark_error(c, join(dedup_messages(std::move(b.messages)), "；"));
}

// The staged names of the pictures no candidate took, sorted, once each.
std::vector<std::string> unbound_images(const LocalAssets& assets, const std::set<std::string>& used) {
  std::vector<std::string> unbound;
  for (const AvailableImage& a : assets.available)
    if (!used.contains(a.staged_name)) unbound.push_back(a.staged_name);
  // Sorting brings equal names together for `unique`; they occur when several references lead to
  // the same bytes.
  std::ranges::sort(unbound);
  unbound.erase(std::unique(unbound.begin(), unbound.end()), unbound.end());
  return unbound;
}

// Works after binding because a reference that could not be resolved stays in the text as written.
// In META only the file name is compared, since paths are not kept there.
bool mentions(const CandidateQuestion& c, const std::string& ref) {
  const std::vector<std::string> listed = media_names(c.tex);
  if (std::ranges::find(listed, file_name_of(ref)) != listed.end()) return true;
  const bool tex_like = is_tex_like(c.tex);
  bool found = false;
  image_re().for_each(c.tex, [&](const regex::Match& m) {
    found = counts(c.tex, tex_like, m) && reference_path(m) == ref;
    // Returning false ends the search at the first hit.
    return !found;
  });
  return found;
}

// Why each unreadable reference that no candidate mentions is missing.
std::vector<std::string> unattached_errors(const LocalAssets& assets, std::span<const CandidateQuestion> candidates) {
  std::vector<std::string> unattached;
  for (const auto& [ref, message] : assets.errors)
    if (std::ranges::none_of(candidates, [&](const CandidateQuestion& c) { return mentions(c, ref); }))
      unattached.push_back("图片 " + ref + "：" + message);
  return unattached;
}

// The leftovers kept for review on the first candidate with an asset error,
// else on the first one: the unbound pictures staged and listed in its META.
void keep_leftovers(const LocalAssets& assets, const store::PictureWriter& write, std::span<CandidateQuestion> candidates,
                    const std::vector<std::string>& unbound, std::vector<std::string> messages) {
  // Needs at least one candidate, as front() is the fallback; bind_and_stage returns earlier when
  // there are none.
  auto target_it = std::ranges::find_if(candidates, has_asset_error);
  CandidateQuestion& target = target_it != candidates.end() ? *target_it : candidates.front();
  std::vector<std::string> list = media_names(target.tex);
  if (!unbound.empty()) {
    for (const std::string& name : unbound) {
      push_unique(list, name);
      // `at` finds the bytes because the unbound names come from `available`, and a picture enters
      // that list together with its bytes.
      if (auto staged = write(target.item_id, name, assets.image_bytes.at(name)); !staged)
        messages.push_back("暂存未绑定附件 " + name + " 失败：" + staged.error().message());
    }
    messages.push_back("原文图片尚未绑定到生成题目：" + join(unbound, "、") + "；请恢复明确引用后重新整理，原附件已保留。");
  }
  if (!list.empty())
    if (auto set = set_media_names(target, list); !set) messages.push_back("写入未绑定附件 META 失败：" + set.error());
  target.lint = lint_snapshot(target.tex);
  mark_error(target, join(dedup_messages(std::move(messages)), "；"));
}

}  // namespace

Result<void, AssetError> LocalAssets::bind_and_stage(const store::PictureWriter& write,
                                                     std::span<CandidateQuestion> candidates) const {
  // One set for all candidates: a picture is a leftover only if no candidate took it, which is
  // known once the loop below has finished. Several candidates may take the same picture.
  std::set<std::string> used;
  for (CandidateQuestion& c : candidates) bind_one_candidate(*this, write, c, used);

  const std::vector<std::string> unbound = unbound_images(*this, used);
  std::vector<std::string> unattached = unattached_errors(*this, candidates);
  // Without candidates there is nothing to hold a picture or a message, so collected pictures or
  // errors make this fail; a document with neither succeeds.
  if (candidates.empty()) {
    if (!available.empty() || !errors.empty()) return fail(AssetError{.kind = AssetError::Kind::NoCarrier});
    return {};
  }
  if (unbound.empty() && unattached.empty()) return {};
  // Problems with single pictures do not make the call fail. They are marked on the candidates,
  // and a caller that needs a complete result has to look for those marks, as carry_pictures_over
  // does.
  keep_leftovers(*this, write, candidates, unbound, std::move(unattached));
  return {};
}

// ---- The Word binding ----

Result<void, std::string> LocalAssets::attach_word_image(const store::PictureWriter& write, CandidateQuestion& c,
                                                         const AvailableImage& image, bool insert_reference) const {
  const std::string& name = image.staged_name;
  if (auto valid = media_ingest::validate_logical_name(name); !valid)
    return fail("附件名 " + name + " 非法：" + valid.error().message());
  auto bytes = image_bytes.find(name);
  if (bytes == image_bytes.end()) return fail("附件 " + name + " 没有可用原始字节");
  // The bytes are written before META names them, so a failed write does not leave an entry
  // pointing at nothing.
  if (auto staged = write(c.item_id, name, bytes->second); !staged)
    return fail("暂存附件 " + name + " 失败：" + staged.error().message());
  std::vector<std::string> list = media_names(c.tex);
  push_unique(list, name);
  if (auto set = set_media_names(c, list); !set) return fail("写入附件 META 失败：" + set.error());
  if (!insert_reference) return {};
  if (auto valid = media_ingest::validate_logical_name(name); !valid)
    return fail("附件名 " + name + " 非法：" + valid.error().message());
  // A text that already shows the picture gets no second copy. The META entry just written does
  // not count as showing it, since it lacks the "assets/" prefix.
  if (contains(c.tex, "assets/" + name)) return {};
  // The picture goes at the end of the first question environment, just before its closing line.
  const std::size_t end = c.tex.find("\\end{question}");
  if (end == std::string::npos) return fail(std::string("候选缺少 question 环境，不能安全补入 Word 图片"));
  c.tex.insert(end, "\n\\includegraphics{assets/" + name + "}\n");
  return {};
}

void LocalAssets::retain_word_asset_for_review(const store::PictureWriter& write, std::span<CandidateQuestion> candidates,
                                               const AvailableImage& image, std::span<const std::size_t> preferred,
                                               std::string_view message) const {
  if (candidates.empty()) return;
  std::size_t target = 0;
  // The carrier is the first preferred index in range, else the first candidate already marked
  // with an asset error, else candidate 0. Gathering leftovers on a marked candidate avoids
  // marking another.
  if (auto p = std::ranges::find_if(preferred, [&](std::size_t i) { return i < candidates.size(); });
      p != preferred.end()) {
    target = *p;
  } else if (auto marked = std::ranges::find_if(candidates, has_asset_error); marked != candidates.end()) {
    target = static_cast<std::size_t>(marked - candidates.begin());
  }
  CandidateQuestion& c = candidates[target];
  std::string text(message);
  // The picture is attached without a reference in the text, because its place is what remains
  // undecided. If even that fails, the reason joins the message and the candidate is marked all
  // the same.
  if (auto attached = attach_word_image(write, c, image, false); !attached) text += "；" + attached.error();
  c.lint = lint_snapshot(c.tex);
  mark_error(c, text);
}

Result<void, AssetError> LocalAssets::bind_and_stage_word_mimo_anchored(
    const store::PictureWriter& write, std::span<CandidateQuestion> candidates,
    std::span<const ai_split::CandidateWindowSource> window_sources,
    std::span<const WordImageWindowAnchor> anchors) const {
  if (candidates.empty()) return fail(AssetError{.kind = AssetError::Kind::WordNoCarrier});
  // Entry i of the sources describes candidate i. Unequal counts would pair candidates with the
  // wrong windows, so nothing is changed.
  if (candidates.size() != window_sources.size())
    return fail(AssetError{.kind = AssetError::Kind::WordSourceCount, .candidates = candidates.size(),
                           .sources = window_sources.size()});

  // Maps a staged name to the candidates it was attached to. The second half of the function
  // relies on it being complete, so all candidates are handled first.
  std::map<std::string, std::vector<std::size_t>> claims;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    CandidateQuestion& c = candidates[i];
    std::vector<std::string> notes;
    std::vector<AvailableImage> declared;
    // The same picture can be named by the text, by the window's image list and by META; comparing
    // staged names attaches it once.
    const auto declare = [&](const AvailableImage& img) {
      if (std::ranges::none_of(declared, [&](const AvailableImage& d) { return d.staged_name == img.staged_name; }))
        declared.push_back(img);
    };
    const bool tex_like = is_tex_like(c.tex);
    c.tex = image_re().replace_all(c.tex, [&](const regex::Match& m) -> std::string {
      if (!counts(c.tex, tex_like, m)) return std::string(m.str());
      const std::string ref = reference_path(m);
      const auto resolved = candidate::resolve_image_reference(ref, available);
      if (resolved.kind == candidate::ImageResolution::Kind::Unique) {
        declare(*resolved.image);
        return include_of(m, resolved.image->staged_name);
      }
      notes.push_back(resolved.kind == candidate::ImageResolution::Kind::Missing
                          ? "图片 " + ref + " 未能在 Word 附件中找到实际文件"
                          : "图片 " + ref + " 对应多个 Word 附件，拒绝猜测归属");
      return std::string(m.str());
    });
    for (const std::string& name : window_sources[i].images) {
      const auto resolved = candidate::resolve_image_reference(name, available);
      if (resolved.kind == candidate::ImageResolution::Kind::Unique)
        declare(*resolved.image);
      else
        notes.push_back(resolved.kind == candidate::ImageResolution::Kind::Missing
                            ? "AI 明确声明的图片 " + name + " 未能在 Word 附件中找到实际文件"
                            : "AI 明确声明的图片 " + name + " 对应多个 Word 附件，拒绝猜测归属");
    }
    // Read after the replacement above and compared with staged names only; a listed name that
    // matches none is passed over without a note here.
    for (const std::string& item : media_names(c.tex))
      for (const AvailableImage& a : available)
        if (a.staged_name == item) declare(a);
    for (const AvailableImage& img : declared) {
      if (auto attached = attach_word_image(write, c, img, false); attached) {
        // A claim is recorded only after a successful attachment. A picture whose attachment
        // failed is unclaimed and still goes through the anchor checks below.
        auto& claimed = claims[img.staged_name];
        if (std::ranges::find(claimed, i) == claimed.end()) claimed.push_back(i);
      } else {
        notes.push_back(attached.error());
      }
    }
    c.lint = lint_snapshot(c.tex);
    if (!notes.empty()) mark_error(c, join(dedup_messages(std::move(notes)), "；"));
  }

  std::map<std::string, std::vector<const WordImageWindowAnchor*>> by_reference;
  // Holds pointers into `anchors`, which stay valid because the span is not changed during the
  // call.
  for (const WordImageWindowAnchor& a : anchors) by_reference[a.reference].push_back(&a);

  // The candidates from the anchored windows, in window order then candidate order.
  const auto preferred_for = [&](const std::string& reference) {
    std::vector<std::size_t> windows;
    if (auto it = by_reference.find(reference); it != by_reference.end())
      for (const WordImageWindowAnchor* a : it->second)
        if (a->window && std::ranges::find(windows, *a->window) == windows.end()) windows.push_back(*a->window);
    // Sorting makes the result independent of the order of the anchors. Anchors in windows 2 and
    // 0, with candidates from windows 0, 0, 1, 2, give candidates 0, 1, 3.
    std::ranges::sort(windows);
    std::vector<std::size_t> out;
    for (std::size_t w : windows)
      for (std::size_t i = 0; i < window_sources.size(); ++i)
        if (window_sources[i].window_index == w) out.push_back(i);
    return out;
  };

  for (const AvailableImage& img : available) {
    const std::string& name = img.staged_name;
    const std::vector<std::size_t>& claimed = claims[name];
    // The picture stays attached to all candidates that claimed it, and each of them is marked so
    // that a person decides.
    if (claimed.size() >= 2) {
      for (std::size_t i : claimed)
        mark_error(candidates[i], "图片 " + name + " 被 AI 明确关联到多个候选，保留人工审核以避免错误复用");
      continue;
    }
    if (claimed.size() == 1) continue;
    const auto it = by_reference.find(img.reference);
    const std::vector<std::size_t> preferred = preferred_for(img.reference);
    // From here on the picture is unclaimed, and only its position in the source can place it.
    // Without an anchor there is no preferred candidate either, so the general fallback picks the
    // carrier.
    if (it == by_reference.end()) {
      retain_word_asset_for_review(write, candidates, img, {}, "Word 图片 " + name + " 没有可验证的 OOXML 源窗口锚点");
      continue;
    }
    // One anchor outside the windows is enough for review, even if others lie in a window. It also
    // guarantees that the dereference below has a value.
    if (std::ranges::any_of(it->second, [](const WordImageWindowAnchor* a) { return !a->window; })) {
      retain_word_asset_for_review(write, candidates, img, preferred, "Word 图片 " + name + " 的源锚点不属于实际 Mimo 窗口");
      continue;
    }
    std::set<std::size_t> windows;
    for (const WordImageWindowAnchor* a : it->second) windows.insert(*a->window);
    if (windows.size() >= 2) {
      retain_word_asset_for_review(write, candidates, img, preferred, "Word 图片 " + name + " 出现在多个源窗口，拒绝猜测归属");
      continue;
    }
    // The picture now belongs to exactly one window. If that window produced one candidate, the
    // picture can only be its own and is also inserted into the text, which does not happen on the
    // other paths.
    if (preferred.size() == 1) {
      CandidateQuestion& c = candidates[preferred.front()];
      if (auto attached = attach_word_image(write, c, img, true); attached)
        c.lint = lint_snapshot(c.tex);
      else
        retain_word_asset_for_review(write, candidates, img, preferred, attached.error());
      continue;
    }
    // Covers a window with no candidate and one with several. If candidates 4 and 5 share the
    // window, the picture is kept on 4 and the message gives the count 2.
    retain_word_asset_for_review(write, candidates, img, preferred,
                                 fmt::format("Word 图片 {} 的源窗口产出 {} 个候选，拒绝猜测归属", name, preferred.size()));
  }

  for (const auto& [ref, error] : errors) {
    const std::vector<std::size_t> preferred = preferred_for(ref);
    std::size_t target = 0;
    if (!preferred.empty()) {
      // Needs no range check: the preferred indexes come from `window_sources`, whose length was
      // checked against the candidates at the start.
      target = preferred.front();
    } else if (auto marked = std::ranges::find_if(candidates, has_asset_error); marked != candidates.end()) {
      target = static_cast<std::size_t>(marked - candidates.begin());
    }
    mark_error(candidates[target], "图片 " + ref + "：" + error);
  }
  return {};
}

// ---- Markers and the re-split ----

std::string normalize_image_markers(std::string_view text) {
  const bool tex_like = is_tex_like(text);
  return image_re().replace_all(text, [&](const regex::Match& m) -> std::string {
    // Only the Word and wiki forms are rewritten; TeX and Markdown references stay exactly as they
    // are, and so do matches in a TeX comment. A wiki reference to "a.png|300" becomes ![](a.png),
    // losing its display part.
    const bool loose = m.matched(*image_re().group_index("word")) || m.matched(*image_re().group_index("wiki"));
    if (!loose || !counts(text, tex_like, m)) return std::string(m.str());
    return "![](" + reference_path(m) + ")";
  });
}

LocalAssets assets_of_staged_candidate(const fs::path& root, const CandidateQuestion& old) {
  LocalAssets out;
  const fs::path folder = store::candidate_path(root, old.item_id).parent_path() / "assets";
  std::error_code ec;
  // A missing folder is normal for a candidate without pictures and skips only the listing; names
  // its META declares are still checked at the end. Any other state goes to list_dir, whose
  // failure is recorded.
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) {
    auto listed = os::list_dir(folder);
    if (!listed) {
      out.errors["assets/"] = "读取旧候选附件目录失败：" + listed.error().message;
    } else {
      std::set<std::string> seen;
      for (const os::DirEntry& entry : *listed) {
        const std::string name = utf8::to_valid_lossy(entry.path.filename().string());
        const std::string ref = "assets/" + name;
        // Two file names can become equal through the lossy conversion; the later one is skipped.
        if (!seen.insert(ref).second) continue;
        if (auto valid = media_ingest::validate_logical_name(name); !valid) {
          out.errors[ref] = "旧候选附件名非法，未迁移：" + valid.error().message();
          continue;
        }
        // symlink_status looks at the entry itself, so a link shows up as a link and is refused
        // below instead of being judged by its target.
        const fs::file_status st = fs::symlink_status(entry.path, ec);
        if (ec) {
          out.errors[ref] = "读取旧候选附件属性失败：" + ec.message();
          continue;
        }
        if (st.type() != fs::file_type::regular) {
          out.errors[ref] = "旧候选附件不是普通文件，拒绝跟随符号链接";
          continue;
        }
        // Opens by the name as it is on disk; the converted `name` may differ from it.
        auto fd = os::open_regular_beneath(folder, entry.path.filename());
        if (!fd) {
          // A link put in its place after the look above.
          out.errors[ref] = fd.error().code == std::errc::too_many_symbolic_link_levels
                                ? std::string("旧候选附件不是普通文件，拒绝跟随符号链接")
                                : "读取旧候选附件失败：" + fd.error().message;
          continue;
        }
        struct stat file {};
        // The size is only a starting point for the buffer. If fstat fails, reading begins with
        // one byte and grows from there.
        const std::size_t hint = ::fstat(fd->get(), &file) == 0 ? static_cast<std::size_t>(file.st_size) : 0;
        auto bytes = read_at_most(fd->get(), std::numeric_limits<std::size_t>::max(), hint);
        if (!bytes) {
          out.errors[ref] = "读取旧候选附件失败：" + os::errno_text(errno);
          continue;
        }
        // The existing staged name is kept, not computed again, so the names in the old
        // candidate's text and META still lead to these bytes.
        out.available.push_back(AvailableImage{.reference = ref, .staged_name = name});
        out.image_bytes[name] = std::move(*bytes);
      }
    }
  }
  // Runs last because it looks for declared names that ended up neither readable nor already
  // explained by an error.
  for (const std::string& item : media_names(old.tex)) {
    const std::string ref = "assets/" + item;
    if (std::ranges::none_of(out.available, [&](const AvailableImage& a) { return a.reference == ref; }) &&
        !out.errors.contains(ref))
      out.errors[ref] = "旧候选声明的附件在暂存区不存在";
  }
  return out;
}

Result<std::vector<CandidateQuestion>, ResplitError> resplit_candidate(
    runtime::Runtime* pool, const fs::path& root, const CandidateQuestion& old, const ai::types::Provider& provider,
    std::string_view model, const std::optional<std::string>& api_key,
    const std::optional<ai_split::TikzRenderDirs>& tikz) {
  // Only the text is split again here. The new candidates do not have the old one's pictures until
  // carry_pictures_over has run on them.
  auto structured = ai_split::structure_text_to_candidates_for_resplit_with_tikz(pool, root, old.tex, old.source_ref,
                                                                                 provider, model, api_key, tikz);
  if (!structured) return fail(ResplitError{std::move(structured).error()});
  return std::move(structured->candidates);
}

Result<void, ResplitError> carry_pictures_over(const fs::path& root, const CandidateQuestion& old,
                                               std::span<CandidateQuestion> fresh, const store::PictureWriter& write) {
  const LocalAssets assets = assets_of_staged_candidate(root, old);
  if (auto bound = assets.bind_and_stage(write, fresh); !bound) return fail(ResplitError{std::move(bound).error()});
  // Binding succeeds even when it had to mark a candidate, so the marks are checked here. The
  // first one turns the whole operation into a failure that carries its message; pictures already
  // written are not taken back here.
  for (const CandidateQuestion& c : fresh)
    if (has_asset_error(c))
      return fail(ResplitError{AssetError{.kind = AssetError::Kind::ResplitIncomplete,
                                          .first_message = c.error->message}});
  return {};
}

}  // namespace lorvix::import::assets
