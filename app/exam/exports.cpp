/*
 * Takes rendered papers out of a library, either as single files or as one ZIP. The copy path
 * checks both extensions, resolves the source through symlinks, requires it to lie under the
 * library's .index/build with an accepted name, and then copies atomically. The bundle path runs
 * the same checked copies into a work folder, zips them with a manifest into an atomic file for
 * the destination, and commits that file as its last step. The first failing step ends the export
 * and its CodedError is returned.
 */
#include "app/exam/exports.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "app/base/asset_scope.hpp"
#include "app/base/os/atomic_file.hpp"
#include "app/base/os/file.hpp"
#include "app/base/zipfile.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::exam::render {

namespace {

// One row per format, so a single copy routine serves both. src_canon and copy are fmt patterns
// filled at run time with one argument, so each needs exactly one {}; the other texts are used as
// they stand.
struct Kind {
  std::string_view ext;  // ".pdf" / ".tex"
  std::string_view src_ext, dst_ext, src_canon, inside, name, copy;
  bool (*name_ok)(std::string_view);
};

// Case matters, and the star in the message may stand for nothing: "exam-.pdf" passes.
bool pdf_name(std::string_view n) {
  return ((n.size() > 4 && n.starts_with("exam-")) || (n.size() > 8 && n.starts_with("advanced-"))) &&
         n.ends_with(".pdf");
}
// There is no advanced- form here, so an advanced-*.tex in the build folder is refused although
// its PDF is accepted.
bool tex_name(std::string_view n) { return n.size() > 4 && n.starts_with("exam-") && n.ends_with(".tex"); }

// The texts of E-CMD-PARSE (the extensions, the place, the name) and of
// E-CMD-IO (reading the source path, the copy).
constexpr Kind kPdf{".pdf",
                    "PDF 源路径扩展名必须为 .pdf",
                    "PDF 导出路径扩展名必须为 .pdf",
                    "读取 PDF 源路径失败: {}",
                    "PDF 源路径必须位于题库渲染缓存目录",
                    "PDF 源文件名必须匹配 exam-*.pdf 或 advanced-*.pdf",
                    "导出 PDF 失败: {}",
                    pdf_name};
constexpr Kind kTex{".tex",
                    "LaTeX 源路径扩展名必须为 .tex",
                    "LaTeX 导出路径扩展名必须为 .tex",
                    "读取 LaTeX 源路径失败: {}",
                    "LaTeX 源路径必须位于题库渲染缓存目录",
                    "LaTeX 源文件名必须匹配 exam-*.tex",
                    "导出 LaTeX 失败: {}",
                    tex_name};

CodedError parse_error(std::string_view text) { return CodedError::bracket("E-CMD-PARSE", std::string(text)); }

std::string io_text(const std::error_code& ec) { return os::IoError::from_code(ec).message; }

Result<void, CodedError> copy_render_output(const Kind& kind, const fs::path& source, const fs::path& destination,
                                            const fs::path& root) {
  // Both extensions are compared byte for byte before the disk is touched, so "exam-x.PDF" gets
  // the extension error even when no such file exists.
  if (source.extension() != kind.ext) return fail(parse_error(kind.src_ext));
  if (destination.extension() != kind.ext) return fail(parse_error(kind.dst_ext));
  std::error_code ec;
  // canonical() needs an existing file and follows symlinks, so the place and name checks below
  // judge the real file and not the link.
  const fs::path canonical = fs::canonical(source, ec);
  if (ec) return fail(CodedError::bracket("E-CMD-IO", fmt::format(fmt::runtime(kind.src_canon), io_text(ec))));
  // The cache folder is resolved as well; otherwise a library reached through a symlink would
  // never contain its own canonical sources.
  const fs::path cache = fs::canonical(root / ".index" / "build", ec);
  if (ec) return fail(CodedError::bracket("E-CMD-IO", "读取题库渲染缓存目录失败: " + io_text(ec)));
  if (!asset_scope::is_within(canonical, cache)) return fail(parse_error(kind.inside));
  // This is the target's name: a link "exam-link.tex" pointing to "advanced-1.tex" is refused, and
  // "link.pdf" pointing to "exam-1.pdf" is accepted.
  const std::string name = canonical.filename().native();
  if (!utf8::is_valid(name) || !kind.name_ok(name)) return fail(parse_error(kind.name));
  // Runs only once every check has passed, so a refused request changes nothing in the destination
  // folder.
  os::sweep_stale_tmps_beside(destination);
  if (auto r = os::atomic_copy(canonical, destination); !r)
    return fail(CodedError::bracket("E-CMD-IO", fmt::format(fmt::runtime(kind.copy), r.error().message)));
  return {};
}

}  // namespace

Result<void, CodedError> copy_exam_pdf_impl(const fs::path& source, const fs::path& destination, const fs::path& root) {
  return copy_render_output(kPdf, source, destination, root);
}

Result<void, CodedError> copy_exam_tex_impl(const fs::path& source, const fs::path& destination, const fs::path& root) {
  return copy_render_output(kTex, source, destination, root);
}

Result<void, CodedError> export_exam_tex_impl(std::string_view source_tex, const fs::path& destination) {
  // The limit is 2 * 1,048,576 = 2,097,152 bytes, inclusive. It counts bytes, so a Chinese
  // character of three UTF-8 bytes uses up three.
  if (source_tex.size() > (2u << 20) || source_tex.find('\0') != std::string_view::npos)
    return fail(CodedError::bracket("E-CMD-PARSE", "TeX 源码无效或超过 2 MiB 上限"));
  if (destination.extension() != ".tex") return fail(parse_error(kTex.dst_ext));
  os::sweep_stale_tmps_beside(destination);
  if (auto w = os::atomic_write(destination, source_tex); !w)
    return fail(CodedError::bracket("E-CMD-IO", "导出 LaTeX 失败: " + w.error().message));
  return {};
}

}  // namespace lorvix::exam::render

namespace lorvix::exam::bundle {

namespace {

// The callers' texts end in their own full-width colon, so the two parts are joined without a
// separator.
CodedError failure(std::string_view what, std::string_view detail) {
  return CodedError::colon(kCode, fmt::format("{}{}", what, detail));
}

// The whole file is read into memory and then moved into the writer. The entry name also serves as
// the file's name in both error texts.
Result<void, CodedError> add_file(zipfile::Writer& archive, const fs::path& source, std::string_view entry) {
  auto bytes = os::read_regular_file(source);
  if (!bytes) return fail(failure(fmt::format("读取 {} 失败：", entry), bytes.error().message));
  if (auto added = archive.add_bytes(entry, std::move(*bytes)); !added)
    return fail(failure(fmt::format("写入 {} 失败：", entry), added.error().message));
  return {};
}

// The last component of the root as given, trailing slashes aside.
nlohmann::ordered_json source_library(std::string_view root) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  // The trimming above matters because filename() of "/x/lib/" is empty while that of "/x/lib" is
  // "lib". The loop keeps a lone "/", whose filename is empty too.
  const std::string name = fs::path(std::string(root)).filename().native();
  // Null keeps the key in the manifest. Text that is not UTF-8 has to stop here, since dump()
  // throws on it.
  if (name.empty() || name == "." || name == ".." || name == "/" || !utf8::is_valid(name)) return nullptr;
  return name;
}

bool is_normal_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// Builds the bundle; the caller removes the work folder.
Result<void, CodedError> write_bundle(const std::string& library_root, const std::string& pdf_path,
                                      const std::optional<std::string>& tex_path, const fs::path& destination,
                                      const fs::path& work, std::vector<std::string>& files) {
  const fs::path root(library_root);
  // Copying first applies the source checks and gives the files their fixed names. A refusal is
  // passed on with its own code, not kCode.
  TRY(render::copy_exam_pdf_impl(pdf_path, work / "paper.pdf", root));
  if (tex_path) TRY(render::copy_exam_tex_impl(*tex_path, work / "paper.tex", root));

  // The archive writer reads its descriptor back as well; the temporary is open for both.
  auto part = os::AtomicFile::create(destination);
  if (!part) return fail(failure("创建压缩包失败：", part.error().message));
  {
    // This scope ends the writer's life before the part file is synced and committed.
    auto archive = zipfile::Writer::over_fd(part->fd());
    if (!archive) return fail(failure("创建压缩包失败：", archive.error()));
    TRY(add_file(*archive, work / "paper.pdf", "paper.pdf"));
    files.push_back("paper.pdf");
    if (tex_path) {
      TRY(add_file(*archive, work / "paper.tex", "paper.tex"));
      files.push_back("paper.tex");
    }
    // files is complete by now and does not name manifest.json, so a bundle with a source has
    // three entries but lists two.
    if (auto added = archive->add_bytes("manifest.json", manifest_json(files, library_root)); !added)
      return fail(failure("写清单失败：", added.error().message));
    if (auto done = archive->finish(); !done) return fail(failure("完成压缩包失败：", done.error().message));
  }
  // The data is synced before the rename; otherwise a crash could leave the final name on an
  // incomplete archive.
  if (auto synced = part->sync(); !synced) return fail(failure("压缩包落盘失败：", synced.error().message));
  // Until this succeeds, an earlier bundle at the destination is still in place.
  if (auto placed = part->commit(); !placed) return fail(failure("导出文件落位失败：", placed.error().message));
  return {};
}

}  // namespace

nlohmann::ordered_json to_json(const ExamBundleExportReport& report) {
  nlohmann::ordered_json j;
  j["outPath"] = report.out_path;
  j["files"] = report.files;
  return j;
}

// The hook nlohmann looks up to convert a report implicitly; it shares the one definition above.
void to_json(nlohmann::ordered_json& j, const ExamBundleExportReport& report) { j = to_json(report); }

std::string manifest_json(const std::vector<std::string>& files, std::string_view library_root) {
  nlohmann::ordered_json m;
  // ordered_json keeps insertion order, so the order of these assignments is part of the
  // manifest's bytes.
  m["files"] = files;
  m["schema"] = kSchema;
  m["source_library"] = source_library(library_root);
  return m.dump(2);
}

Result<ExamBundleExportReport, CodedError> export_exam_bundle_impl(const std::string& library_root,
                                                                   const std::string& pdf_path,
                                                                   const std::optional<std::string>& tex_path,
                                                                   const std::string& destination) {
  const fs::path dest(destination);
  // A bare "paper.zip" has an empty parent path, so the current folder stands in for it.
  const fs::path parent = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(failure("创建导出目录失败：", os::IoError::from_code(ec).message));
  std::string name = dest.filename().native();
  // The fallback only names the work folder; the bundle itself still goes to dest, whatever its
  // name.
  if (!is_normal_name(name) || !utf8::is_valid(name)) name = "lorvix-exam";

  os::sweep_stale_tmps(parent);
  auto work = os::TmpDir::create(parent, name);
  if (!work) return fail(failure("创建导出临时目录失败：", work.error().message));

  std::vector<std::string> files;
  // work has to outlive this call, because the archive is filled from the copies in that folder.
  auto written = write_bundle(library_root, pdf_path, tex_path, dest, work->path(), files);
  if (!written) return fail(std::move(written).error());
  // The path is made valid UTF-8 for the JSON report; the file on disk keeps the name as given.
  return ExamBundleExportReport{utf8::to_valid_lossy(destination), std::move(files)};
}

}  // namespace lorvix::exam::bundle
