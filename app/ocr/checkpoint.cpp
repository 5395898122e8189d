/*
 * Keeps one small JSON record per document hash below a library root. Saving builds an ordered
 * document and hands it to index_file; loading reads the text back, parses it strictly and answers
 * with a record, with nothing, or with an error. Save, load and cache_path each put the file name
 * together from the same folder and fingerprint, so the three have to change together.
 */
#include "app/ocr/checkpoint.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/base/os/clock.hpp"
#include "app/ocr/index_file.hpp"
#include "core/base/blake3.hpp"

namespace lorvix::ocr::checkpoint {

namespace {
constexpr std::string_view kFolder = "ocr-source-cache";
}

std::string source_hash(std::string_view bytes) { return blake3::hex(bytes); }

std::string utc_text(std::uint64_t unix_secs) {
  using namespace std::chrono;
  const sys_seconds t{seconds{static_cast<std::int64_t>(unix_secs)}};
  // For 1714550950 the floor is day 19844, 2024-05-01, and the 29350 seconds left over give
  // 08:09:10.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

ImageExactCache ImageExactCache::make(std::string fingerprint, std::string result_ref) {
  return ImageExactCache{std::move(fingerprint), std::move(result_ref), 1, utc_text(os::now_secs())};
}

json_strict::ReadResult<> read_value(const json_strict::Value& v, ImageExactCache& out) {
  json_strict::ObjectReader r(v, "struct ImageExactCache");
  r.required("fingerprint", out.fingerprint)
      .required("result_ref", out.result_ref)
      .required("pipeline_version", out.pipeline_version)
      .required("created_at", out.created_at);
  return r.finish();
}

fs::path cache_path(const fs::path& root, std::string_view fingerprint) {
  return root / ".index" / kFolder / fmt::format("{}.json", fingerprint);
}

Result<void, CodedError> save_source_cache(const fs::path& root, const ImageExactCache& record) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // file.
  nlohmann::ordered_json doc;
  doc["fingerprint"] = record.fingerprint;
  doc["result_ref"] = record.result_ref;
  doc["pipeline_version"] = record.pipeline_version;
  doc["created_at"] = record.created_at;
  return index_file::write(root, fmt::format("{}/{}.json", kFolder, record.fingerprint), doc,
                           {.folder = "建 cache 目录失败：", .serialise = "序列化 source cache 失败：", .write = "写 source cache 失败："});
}

Result<std::optional<ImageExactCache>, CodedError> load_source_cache(const fs::path& root,
                                                                     std::string_view fingerprint) {
  auto text = index_file::read(root, fmt::format("{}/{}.json", kFolder, fingerprint));
  if (!text) return fail(std::move(text).error().context("读 source cache 失败："));
  // An absent file is a success holding an empty optional, not an error.
  if (!*text) return std::optional<ImageExactCache>();
  auto record = json_strict::read<ImageExactCache>(**text);
  if (!record) return fail(CodedError::plain("解析 source cache 失败：" + record.error().text()));
  // Checked after the whole parse: a record of another version that lacks one of the four fields
  // is an error, not an absence.
  if (record->pipeline_version != 1) return std::optional<ImageExactCache>();
  return std::optional<ImageExactCache>(std::move(*record));
}

}  // namespace lorvix::ocr::checkpoint
