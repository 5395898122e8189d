#include "app/import_web/web_cmd.hpp"

#include <exception>

#include <fmt/format.h>

#include "app/import_model/events.hpp"
#include "app/import_model/store.hpp"
#include "app/logging/log.hpp"
#include "app/storage/sync_util.hpp"
#include "core/base/utf8.hpp"
#include "core/ulid.hpp"

namespace lorvix::import::web {

namespace {

constexpr std::string_view kLogTarget = "lorvix::import";

Result<std::string, CodedError> download_image(const WebImage& image) {
  const FetchUrl checked = TRY(validate_fetch_url(image.url));
  // The limit bounds what is decoded, so a picture that compresses well passes.
  auto response = public_import_agent().call(http_agent::Request::get(checked.url).body_limit(kMaxImageBytes + 1));
  if (!response) return fail(fetch_error(fmt::format("抓取图片失败：{}", response.error().message)));
  if (response->status() < 200 || response->status() > 299)
    return fail(fetch_error(fmt::format("图片返回 HTTP {}", response->status())));
  if (response->header("Content-Type")) {
    const std::string type = content_type_of(*response);
    if (!type.starts_with("image/") && !type.starts_with("application/octet-stream"))
      return fail(fetch_error(fmt::format("目标不是图片（{}）", type)));
  }
  auto bytes = std::move(*response).into_reader().read_up_to(kMaxImageBytes + 1);
  if (!bytes) return fail(fetch_error(fmt::format("读取图片失败：{}", bytes.error().message)));
  if (bytes->size() > kMaxImageBytes) return fail(fetch_error("图片超过 5MB 上限"));
  return std::move(*bytes);
}

// A process without windows (the command-line tool) cannot extract.
class NoWindows final : public ExtractionHost {
 public:
  Result<void> open_hidden(Window) override { return fail(std::string("当前进程没有可用的窗口")); }
  std::uint64_t listen(Listener) override { return 0; }
  void unlisten(std::uint64_t) override {}
  void close(const std::string&) override {}
};

}  // namespace

void download_images(const fs::path& root, std::string_view snapshot_id, const std::vector<WebImage>& images) {
  const std::size_t count = std::min(images.size(), kMaxImages);
  for (std::size_t i = 0; i < count; ++i) {
    const WebImage& image = images[i];
    auto bytes = download_image(image);
    if (!bytes) {
      log::warn(kLogTarget, "[import web] 图片下载失败，跳过：" + bytes.error().text(),
                {{"filename", image.filename}, {"url", without_credentials(image.url)}});
      continue;
    }
    if (auto saved = store::save_snapshot(root, snapshot_id, image.filename, *bytes); !saved)
      log::warn(kLogTarget, "[import web] 快照图片失败：" + saved.error().message(), {{"filename", image.filename}});
  }
}

Result<std::vector<CandidateQuestion>, AppError> import_web_fetch(const fs::path& lib_path, std::string_view url,
                                                                 const std::optional<AiContext>& ai,
                                                                 SearchState& search, ExtractionHost& host,
                                                                 const ::lorvix::commands::AppHandle& app,
                                                                 runtime::Runtime* pool,
                                                                 const WebImportOptions& options) {
  // Asked before the page is fetched and the model called: a library that
  // cannot be written could keep nothing of either.
  const fs::path root = TRY(writable_library_root(lib_path));
  auto emit = [&](std::string_view stage, std::string_view status, std::uint64_t count = 0) {
    emit_import_progress_with_intent(app, "web", stage, status, count, ImportIntent::ImportReview);
  };
  const commands::ProgressFn progress = [&](std::string_view stage) { emit(stage, "progress"); };
  auto failed = [&](CodedError why) {
    emit_import_event(root, "import.failed", "web", 0, why.text());
    emit("staging", "failed");
    return to_app_error(std::move(why));
  };

  emit("collecting", "started");
  emit("extracting", "progress");
  auto payload = fetch_and_extract(host, pool, url, options.extract);
  if (!payload) return fail(failed(std::move(payload).error()));
  // A page with no text has no question: staging it would put an empty
  // candidate in the inbox.
  if (utf8::trim(payload->text).empty()) {
    emit("staging", "completed", 0);
    return std::vector<CandidateQuestion>{};
  }

  const std::string snapshot_id = ulid::issue(false);
  {
    std::vector<WebImage> images = payload->images;
    auto task = [&root, &snapshot_id, images = std::move(images)] { download_images(root, snapshot_id, images); };
    try {
      if (!pool || runtime::Runtime::on_worker_thread()) {
        task();
      } else if (auto done = pool->run_blocking(std::move(task))) {
        done->get();
      } else {
        log::warn(kLogTarget, "[import web] 图片下载任务失败，保留正文占位符：runtime is shutting down");
      }
    } catch (const std::exception& e) {
      log::warn(kLogTarget, fmt::format("[import web] 图片下载任务失败，保留正文占位符：{}", e.what()));
    }
  }

  auto prepared = commands::prepare_text_candidates_with_progress(pool, root, without_credentials(url), payload->text,
                                                                  std::string("web"), ai, progress);
  if (!prepared) return fail(failed(std::move(prepared).error()));
  auto run = commands::open_staging_run(root, prepared->candidates, payload->text, pool);
  if (!run) return fail(failed(std::move(run).error()));
  {
    auto guard = sync_util::lock_or_report(search.index);
    if (!guard) {
      emit("staging", "failed");
      return fail(std::move(guard).error());
    }
    index::Index* index = (*guard)->has_value() ? &***guard : nullptr;
    if (auto done = commands::finalize_text_candidates_with_progress(root, index, *prepared, ai, progress, *run, pool);
        !done)
      return fail(failed(std::move(done).error()));
  }
  auto& candidates = prepared->candidates;
  emit_staged_events_grouped(root, candidates);
  emit("staging", "completed", candidates.size());
  return std::move(candidates);
}

}  // namespace lorvix::import::web

namespace lorvix::commands {

void register_web_commands(Registry& registry) {
  registry.add("import_web_fetch", Mode::Async, {"lib_path", "url", "ai_provider", "ai_model", "ai_api_key", "search"},
               [](const std::string& lib_path, const std::string& url,
                  const std::optional<ai::types::Provider>& provider, const std::optional<std::string>& model,
                  const std::optional<std::string>& api_key, SearchState& search,
                  AppHandle& app) -> Result<std::vector<import::CandidateQuestion>, AppError> {
                 std::optional<import::AiContext> ai;
                 if (provider && model) ai = import::AiContext{*provider, *model, api_key};
                 std::shared_ptr<import::web::ExtractionHost> host;
                 if (auto* slot = app.states.find<import::web::ExtractionHostSlot>()) host = slot->get();
                 if (!host) host = std::make_shared<import::web::NoWindows>();
                 return import::web::import_web_fetch(lib_path, url, ai, search, *host, app, &ensure_runtime(app.states));
               });
}

}  // namespace lorvix::commands
