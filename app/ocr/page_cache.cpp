/*
 * Keeps a job's complete OCR result on disk so that it can be loaded again later. Storing checks
 * page coverage first, fills a temporary folder beside the target and then renames it, so the
 * job's folder appears with its contents already in place. Loading compares the manifest with the
 * caller's document hash, provider and page count, then repeats the coverage check. The key names
 * in to_manifest_text and in the read_value functions describe one format and must change
 * together.
 */
#include "app/ocr/page_cache.hpp"

#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "core/ulid.hpp"

namespace lorvix::ocr::page_cache {

namespace {

std::string system_text(const std::error_code& ec) { return os::IoError::from_code(ec).message; }

// Used for storing and for loading, so both accept the same results. It wants n page indices
// counting from 0 and n page texts numbered from 1, each in order without gaps.
Result<void, CodedError> check_coverage(std::uint32_t n, const std::vector<std::uint32_t>& indices,
                                        const std::vector<recognize::OcrPage>& pages) {
  if (n == 0) return fail(CodedError::plain("OCR 结果没有源页数，无法建立可恢复页缓存"));
  // With n = 3, the indices [0, 1, 2] pass, [0, 2] fails by its size, and [0, 2, 1] fails at
  // position 1. The size test comes first, and the loop stops at the first mismatch.
  bool contiguous = indices.size() == n;
  for (std::size_t i = 0; contiguous && i < indices.size(); ++i) contiguous = indices[i] == i;
  if (!contiguous)
    return fail(CodedError::plain(fmt::format("OCR content-list 页面覆盖不完整：期望 {} 页连续覆盖，实际索引 [{}]", n,
                                              fmt::join(indices, ", "))));
  if (pages.size() != n)
    return fail(CodedError::plain(fmt::format("OCR 页面文本槽位不完整：期望 {} 页，实际 {} 页", n, pages.size())));
  for (std::size_t k = 0; k < pages.size(); ++k) {
    // Page numbers start at 1 while the content indices start at 0, hence k + 1.
    if (pages[k].page_num != k + 1) return fail(CodedError::plain("OCR 页面文本顺序不连续，无法建立可恢复页缓存"));
  }
  return {};
}

// Steps 7.1 to 7.6 of a store: the caller removes `tmp` when this fails.
Result<void, CodedError> fill_and_publish(const fs::path& tmp, const fs::path& target, CacheManifest manifest,
                                          const recognize::OcrResult& result) {
  const fs::path images = tmp / "images";
  std::error_code ec;
  fs::create_directories(images, ec);
  if (ec) return fail(CodedError::plain("创建 OCR 页缓存图片目录失败：" + system_text(ec)));
  for (std::size_t i = 0; i < result.images.size(); ++i) {
    const auto& image = result.images[i];
    // The file is named after the image's position, so the first one is "000000.bin". Two images
    // with the same name cannot collide, and no text from the OCR service gets into this path; the
    // source path and name are kept in the manifest.
    std::string file_name = fmt::format("{:06}.bin", i);
    if (auto written = os::write_new_file(images / file_name, image.bytes, true); !written)
      return fail(CodedError::plain("写 OCR 页缓存图片失败：" + written.error().message));
    // Added after the image's bytes are written, so the manifest lists files that are already
    // there. This is why the manifest is written last.
    manifest.images.push_back(CachedImage{image.source_path, image.name, std::move(file_name)});
  }
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8, which a recognised page could contain; the
    // catch makes it an ordinary error.
    text = to_manifest_text(manifest);
  } catch (const nlohmann::json::exception& e) {
    return fail(CodedError::plain(fmt::format("序列化 OCR 页缓存 manifest 失败：{}", e.what())));
  }
  if (auto written = os::write_new_file(tmp / "manifest.json", text, true); !written)
    return fail(CodedError::plain("写 OCR 页缓存 manifest 失败：" + written.error().message));
  // Both folders are synced before the rename, so that the new name is not published ahead of the
  // entries it should contain.
  os::sync_dir(images);
  os::sync_dir(tmp);
  if (auto renamed = os::rename_new(tmp, target); !renamed)
    return fail(CodedError::plain("发布 OCR 页缓存失败：" + renamed.error().message));
  return {};
}

}  // namespace

// Writes the compact form in a fixed key order. The names are camel case and must match the ones
// the read_value functions require, or a stored cache could not be loaded.
std::string to_manifest_text(const CacheManifest& m) {
  nlohmann::ordered_json j;
  j["schema"] = m.schema;
  j["documentHash"] = m.document_hash;
  j["providerIdent"] = m.provider_ident;
  j["sourcePageCount"] = m.source_page_count;
  j["contentPageIndices"] = m.content_page_indices;
  j["pages"] = nlohmann::ordered_json::array();
  for (const auto& p : m.pages) j["pages"].push_back({{"pageNum", p.page_num}, {"text", p.text}});
  j["images"] = nlohmann::ordered_json::array();
  for (const auto& i : m.images)
    j["images"].push_back({{"sourcePath", i.source_path}, {"name", i.name}, {"fileName", i.file_name}});
  return j.dump();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, CachedPage& out) {
  json_strict::ObjectReader r(v, "struct CachedPage");
  r.required("pageNum", out.page_num).required("text", out.text);
  return r.finish();
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, CachedImage& out) {
  json_strict::ObjectReader r(v, "struct CachedImage");
  r.required("sourcePath", out.source_path).required("name", out.name).required("fileName", out.file_name);
  return r.finish();
}

// The lists of pages and images are read through the two overloads above. The value of schema is
// not judged here but in load_complete.
json_strict::ReadResult<> read_value(const json_strict::Value& v, CacheManifest& out) {
  json_strict::ObjectReader r(v, "struct CacheManifest");
  r.required("schema", out.schema)
      .required("documentHash", out.document_hash)
      .required("providerIdent", out.provider_ident)
      .required("sourcePageCount", out.source_page_count)
      .required("contentPageIndices", out.content_page_indices)
      .required("pages", out.pages)
      .required("images", out.images);
  return r.finish();
}

// Accepts a text only if it can stand as a single path component. "a/b", ".." and an empty text
// are refused, while "a..b" passes. The label only names the value in the error message.
Result<void, CodedError> validate_identity_segment(std::string_view segment, std::string_view label) {
  const bool bad = segment.empty() || segment == "." || segment == ".." ||
                   segment.find_first_of("/\\") != std::string_view::npos ||
                   segment.find('\0') != std::string_view::npos;
  if (bad) return fail(CodedError::plain(fmt::format("OCR 页缓存 {} 非法", label)));
  return {};
}

Result<void, CodedError> validate_complete_coverage(const recognize::OcrResult& result) {
  return check_coverage(result.source_page_count, result.content_page_indices, result.pages);
}

fs::path job_dir(const fs::path& root, std::string_view job_id) { return root / ".index" / "ocr-page-cache" / job_id; }

Result<void, CodedError> store_complete(const fs::path& root, std::string_view job_id, std::string_view document_hash,
                                        std::string_view provider_ident, const recognize::OcrResult& result) {
  // These checks come before any folder is created, so a refused result leaves nothing on disk.
  TRY(validate_complete_coverage(result));
  TRY(validate_identity_segment(job_id, "job_id"));
  // The identity written to the manifest must be that of the engine which produced the result,
  // because a later load compares against it.
  if (provider_ident != result.provider_ident)
    return fail(CodedError::plain("OCR 页缓存 provider 与实际识别结果不一致，拒绝写入"));
  const fs::path cache_root = root / ".index" / "ocr-page-cache";
  std::error_code ec;
  fs::create_directories(cache_root, ec);
  if (ec) return fail(CodedError::plain("创建 OCR 页缓存目录失败：" + system_text(ec)));
  const fs::path target = cache_root / job_id;
  // symlink_status does not follow links, so a dangling link under this name counts as taken too.
  // An existing cache is refused, not replaced.
  if (const auto type = fs::symlink_status(target, ec).type(); type != fs::file_type::not_found && type != fs::file_type::none)
    return fail(CodedError::plain(fmt::format("OCR 页缓存已存在，拒绝覆盖：{}", target.string())));

  // Lies in the same folder as the target, so the rename stays a plain move between siblings. The
  // ULID keeps two stores of the same job from filling one temporary folder.
  const fs::path tmp = cache_root / fmt::format(".{}.tmp-{}", job_id, ulid::issue(false));
  CacheManifest manifest{.schema = 1,
                         .document_hash = std::string(document_hash),
                         .provider_ident = std::string(provider_ident),
                         .source_page_count = result.source_page_count,
                         .content_page_indices = result.content_page_indices,
                         .pages = {},
                         .images = {}};
  // Images are not listed yet; fill_and_publish adds them as it writes their files.
  for (const auto& p : result.pages) manifest.pages.push_back(CachedPage{p.page_num, p.text});
  auto published = fill_and_publish(tmp, target, std::move(manifest), result);
  // Clears away the half-filled folder. An error from the removal is ignored, so the caller still
  // gets the reason why the store failed.
  if (!published) fs::remove_all(tmp, ec);
  return published;
}

// Has three outcomes: the document, an empty optional when there is no cache to read, and an error
// when a cache exists but cannot be used.
Result<std::optional<CachedOcrDocument>, CodedError> load_complete(const fs::path& root, std::string_view job_id,
                                                                   std::string_view document_hash,
                                                                   std::string_view provider_ident,
                                                                   std::uint32_t source_page_count) {
  TRY(validate_identity_segment(job_id, "job_id"));
  const fs::path dir = job_dir(root, job_id);
  std::error_code ec;
  (void)fs::status(dir / "manifest.json", ec);
  // Nothing has been published for this job, so the caller gets an empty optional and not an
  // error.
  if (ec) return std::optional<CachedOcrDocument>();
  auto text = os::read_text(dir / "manifest.json");
  if (!text) return fail(CodedError::plain("读取 OCR 页缓存 manifest 失败：" + text.error().message));
  auto manifest = json_strict::read<CacheManifest>(*text);
  if (!manifest) return fail(CodedError::plain("解析 OCR 页缓存 manifest 失败：" + manifest.error().text()));
  // Checked before the other fields are compared, since their meaning depends on the schema.
  if (manifest->schema != 1)
    return fail(CodedError::plain(fmt::format("OCR 页缓存 schema 不兼容：{}（期望 {}）", manifest->schema, 1)));
  // A cache belongs to one document, one provider and one page count. A difference in any of them
  // is an error that asks for a new OCR run, not a quiet miss.
  if (manifest->document_hash != document_hash)
    return fail(CodedError::plain("OCR 页缓存 document_hash 不匹配，需重新 OCR"));
  if (manifest->provider_ident != provider_ident)
    return fail(CodedError::plain("OCR 页缓存 provider 不匹配，需重新 OCR"));
  if (manifest->source_page_count != source_page_count)
    return fail(CodedError::plain(fmt::format("OCR 页缓存页数不匹配：缓存 {} 页，当前源文件 {} 页，需重新 OCR",
                                              manifest->source_page_count, source_page_count)));
  CachedOcrDocument doc;
  // The texts are moved out of the manifest, so its pages must not be used after this loop.
  // check_coverage needs them in this type.
  for (auto& p : manifest->pages) doc.pages.push_back(recognize::OcrPage{p.page_num, std::move(p.text)});
  // The page count has matched the caller's, but the lists in the file may still disagree with it,
  // so they are checked again.
  TRY(check_coverage(manifest->source_page_count, manifest->content_page_indices, doc.pages));
  for (auto& image : manifest->images) {
    // The file name is joined to the images folder below. A name such as "../x.bin" holds a slash
    // and fails the load before a path is built from it.
    TRY(validate_identity_segment(image.file_name, "缓存图片文件名"));
    // Staging writes files under this name as well.
    TRY(validate_identity_segment(image.name, "缓存图片名称"));
    // Only the path is handed out. The image bytes are not read here, so a missing image file goes
    // unnoticed until the caller opens it.
    doc.images.push_back(CachedOcrImage{std::move(image.source_path), std::move(image.name), dir / "images" / image.file_name});
  }
  return std::optional<CachedOcrDocument>(std::move(doc));
}

}  // namespace lorvix::ocr::page_cache
