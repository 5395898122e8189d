// Paged OCR import benchmark, each figure beside its baseline in the same run
// (best of the rounds, the two taking turns, warm page cache):
//   - re-importing an already imported 100 MB PDF (the whole run up to its
//     answer that nothing is left to do), beside reading the file and
//     source_hash of its bytes (target at most 1.2 times);
//   - staging a 40-candidate page group with 40 images and committing it,
//     beside the same atomic writes (artifacts, images, candidate files,
//     durable folders) and the same page update transaction done bare
//     (target at most 1.3 times).
//
// bench_ocr_import [work-dir] [rounds=11] (the group step waits on the disk's
// syncs, which vary on a shared machine: more rounds than usual)
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/base/os/file.hpp"
#include "app/base/sqlite.hpp"
#include "app/import_model/candidate.hpp"
#include "app/import_model/store.hpp"
#include "app/ocr/checkpoint.hpp"
#include "app/ocr/testing/mineru_fake.hpp"
#include "app/ocr_model/jobs.hpp"
#include "app/ocr_pipeline/run.hpp"
#include "app/ocr_pipeline/stage.hpp"
#include "bench/support/timing.hpp"

namespace fs = std::filesystem;
using namespace lorvix;
using ocr::jobs::OcrJobStore;

using bench_support::best_of_both;
using bench_support::die;

namespace {

// 100u << 20 is 104,857,600 bytes. It is the length of the page's content stream, so the file
// itself comes out slightly larger.
constexpr std::size_t kSourceBytes = 100u << 20;
// Sets the number of candidates and of images alike, one image per candidate. Raising it needs a
// longer page text in bench_group, because each candidate cuts its text at q * 60.
constexpr std::uint32_t kCandidates = 40;

// Takes both times in seconds and prints them in milliseconds. A ratio above the target adds OVER
// to the line and changes nothing else, so the exit status does not show it.
void report(const char* what, double measured, const char* baseline_name, double baseline, double target) {
  const double ratio = measured / baseline;
  fmt::print("{:<44} {:9.3f} ms   {:<44} {:9.3f} ms   {:.2f}x (target <= {:.1f}x){}\n", what, measured * 1e3,
             baseline_name, baseline * 1e3, ratio, target, ratio <= target ? "" : "  OVER");
}

// Letters that neither compress nor look like PDF syntax.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string out(n, 'a');
  // The assignment inside the expression carries the generator's state from letter to letter,
  // wrapping modulo 2^32. Seed 7 becomes 3429651764, which leaves 6 modulo 26 and gives 'g'. The
  // same seed gives the same text in every run.
  for (auto& c : out) c = static_cast<char>('a' + (seed = seed * 1103515245u + 12345u) % 26);
  return out;
}

// A one-page PDF whose page content is one stream of `bytes` bytes.
std::string big_pdf(std::size_t bytes) {
  std::string content = noise(bytes, 7);
  // The references 2 0 R, 3 0 R and 4 0 R match the positions of these strings in the list, so a
  // reordering must change both. /Length counts the content alone, without the line break before
  // endstream.
  return ocr::testing::make_pdf_of(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
       fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content)});
}

// Sets up a library that already knows the source, then times a run that should recognise it. No
// first import takes place: the saved cache entry alone stands for it.
void bench_reimport(const fs::path& work, int rounds) {
  const fs::path lib = work / "reimport";
  const fs::path source = work / "scan.pdf";
  fs::create_directories(lib);
  if (auto w = os::atomic_write(source, big_pdf(kSourceBytes)); !w) die(w.error().message);
  {
    // The block frees these 100 MB before the timed rounds begin.
    auto bytes = os::read_regular_file(source);
    if (!bytes) die(bytes.error().message);
    // The entry is made from source_hash of the very bytes on disk, the same function the baseline
    // times. If the file were rewritten with other content after this, the hash would no longer
    // match.
    auto saved = ocr::checkpoint::save_source_cache(
        lib, ocr::checkpoint::ImageExactCache::make(ocr::checkpoint::source_hash(*bytes), source.string()));
    if (!saved) die(saved.error().text());
  }
  ocr::pipeline::OcrPipelineInput input;
  input.file_path = source.string();
  input.lib_path = lib.string();
  input.ocr_provider = {ocr::types::OcrProvider::Kind::MineruSaas, {}};
  input.ocr_api_key = "unused";
  input.ai_provider = ai::types::Provider::of(ai::types::Provider::Kind::OpenAi);
  input.ai_model = "gpt-4o";
  // Lives outside the lambda so that the baseline's result is used after the rounds and its work
  // has a visible effect.
  std::string hash;
  const auto [run, bare] = best_of_both(
      rounds,
      [&] {
        auto r = ocr::pipeline::run_paged_ocr_import(input, {});
        if (!r) die(r.error().to_string());
        // A recognised source gives no new candidates and still reports its one page. Anything
        // else means the timing would be of a different path, so the benchmark stops.
        if (!r->candidates.empty() || r->ocr_pages != 1) die("the source was imported again");
      },
      [&] {
        auto bytes = os::read_regular_file(source);
        if (!bytes) die(bytes.error().message);
        hash = ocr::checkpoint::source_hash(*bytes);
      });
  if (hash.size() != 64) die("hash");
  report("re-import of an imported 100 MB PDF", run, "read + source_hash", bare, 1.2);
}

// One job of one page with its page claimed, in `root`.
ocr::jobs::OcrPageClaim claimed_page(const fs::path& root, const std::string& hash) {
  // The store is local and closes on return. What the caller needs later, the job id and the lease
  // token, travels in the returned claim.
  auto store = OcrJobStore::open(root);
  if (!store) die(store.error().message());
  auto job = store->create_or_resume_with_budget(
      {.document_hash = hash, .snapshot_ref = "snap/scan.pdf", .provider_ident = "mineru_saas", .total_pages = 1}, 40);
  if (!job) die(job.error().message());
  const std::vector<std::uint32_t> page{0};
  auto claim = store->claim_pages(job->job_id, page, ocr::jobs::current_epoch().value());
  // The outer test catches an error, the inner one a claim that was not granted. Nobody competes
  // for this page, so both are fatal.
  if (!claim || !*claim) die("claim");
  return std::move(**claim);
}

// Everything one round consumes: staging takes both parts, while the commit and the bare run work
// from the group.
struct Group {
  ocr::pipeline::plan::PagedOcrPlan plan;
  ocr::pipeline::plan::PreparedOcrPageGroup group;
};

// Builds a job, a claimed page and 40 prepared candidates under `root`. Both sides call it with
// their own root, so each has its own database and claim while the content has the same shape.
Group make_group(const fs::path& root, const fs::path& images, int round, const std::string& page_text) {
  Group g{.plan = {.root = root,
                   .ai_provider = ai::types::Provider::of(ai::types::Provider::Kind::OpenAi),
                   .ocr_provider = {ocr::types::OcrProvider::Kind::MineruSaas, {}}},
          .group = {}};
  // Pads the round with zeros to 64 characters, so round 7 is 63 zeros and a 7. A new value each
  // round asks for a new job instead of resuming one whose page is already completed.
  g.group.claim = claimed_page(root, fmt::format("{:064}", round));
  // The claim, the plan's job and its process lock must name the same job.
  g.plan.job.job_id = g.group.claim.job_id;
  g.plan.process_lock.job_id = g.group.claim.job_id;
  g.group.plan.page_indices = {0};
  g.group.plan.text = page_text;
  for (std::uint32_t q = 0; q < kCandidates; ++q) {
    const std::string name = fmt::format("fig-{}.png", q);
    // The last field points at the file on disk that bench_group wrote beforehand under the same
    // fig-N.png name.
    g.plan.document.images.push_back({"images/" + name, name, images / name});
    ocr::pipeline::plan::PreparedPagedCandidate c;
    // A reference into g.group.claim stays valid here, since the loop appends to other members and
    // leaves the claim alone.
    const std::string& job = g.group.claim.job_id;
    c.candidate.item_id = ocr::pipeline::stage::stable_paged_candidate_id(job, 0, q);
    // fmt leaves the percent signs as they are and turns doubled braces into single ones. Each
    // candidate takes 600 letters starting 60 further on, so q = 1 covers 60 to 659: neighbours
    // overlap but differ.
    c.candidate.tex = fmt::format("%%LORVIX-META v=0.1\n%% id: {}\n%% type: 解答题\n%% subject: 数学\n%% media: [{}]\n"
                                  "%%END-META\n\n\\begin{{question}}\n{}\n\\includegraphics{{assets/{}}}\n\\end{{question}}\n",
                                  c.candidate.item_id, name, page_text.substr(q * 60, 600), name);
    c.candidate.type = "解答题";
    c.candidate.subject = "数学";
    c.candidate.confidence = 0.9;
    c.candidate.source_type = "ocr";
    c.candidate.source_ref = "scan.pdf";
    c.candidate.status = "pending";
    c.candidate.created_at = "2026-12-20T05:00:00Z";
    // The job id, page 0 and q also went into item_id above, so the identifiers and these fields
    // must change together.
    c.candidate.ocr = import::OcrCandidateMeta{.job_id = job,
                                               .page_index = 0,
                                               .question_index = q,
                                               .import_key = ocr::pipeline::stage::ocr_import_key(job, 0, q),
                                               .tried_providers = {g.plan.ocr_provider}};
    c.image_refs = {name};
    // Parsing and dumping again yields compact JSON. The text can be pasted in unescaped because
    // noise makes nothing but lowercase letters; a quote or backslash would make the parse throw.
    c.window_json = nlohmann::json::array({nlohmann::json::parse(
                                              fmt::format(R"({{"question":"{}","type":"解答题","confidence":0.9}})",
                                                          page_text.substr(q * 60, 600)))})
                        .dump();
    c.seam_key = page_text.substr(q * 60, 200);
    // Ten candidates share a window number: q 0 to 9 give 0 and q 39 gives 3, four windows in all.
    c.window_index = q / 10;
    g.group.candidates.push_back(std::move(c));
  }
  return g;
}

// The same files as the staging writes and the same transaction as the commit.
void bare_stage_and_commit(const fs::path& root, const Group& g, const std::vector<std::string>& image_bytes) {
  const std::string raw = nlohmann::json{{"text", g.group.plan.text}}.dump();
  for (std::size_t i = 0; i < g.group.candidates.size(); ++i) {
    const auto& c = g.group.candidates[i];
    const fs::path dir = root / import::store::kStagingDir / c.candidate.item_id;
    // The folder has to exist durably before the file is written into it. Five calls per candidate
    // make 200 atomic writes for a group, and the folder step is repeated for each of them.
    auto put = [](const fs::path& path, std::string_view bytes) {
      if (auto d = os::create_dirs_durable(path.parent_path()); !d) die(d.error().message);
      if (auto w = os::atomic_write(path, bytes); !w) die(w.error().message);
    };
    put(dir / "ocr_raw.json", raw);
    put(dir / "seam-key.txt", c.seam_key);
    put(dir / "windows" / fmt::format("{}.json", c.window_index), c.window_json);
    // Candidate i refers to fig-i.png, so image_bytes must keep the order in which the candidates
    // were built.
    put(dir / "assets" / c.image_refs[0], image_bytes[i]);
    // Written last, so a folder that holds candidate.json already holds the files it goes with.
    put(dir / "candidate.json", import::write_candidate(c.candidate, import::JsonLayout::Indented));
  }
  // Opening the store falls inside the timed part, so its cost counts towards the baseline.
  auto store = OcrJobStore::open(root);
  if (!store) die(store.error().message());
  sqlite::Connection& conn = store->connection();
  const std::int64_t now = ocr::jobs::current_epoch().value();
  // One page row holds the seam keys of all its candidates, as a single JSON array of 40 strings.
  const std::string keys = nlohmann::json([&] {
                             std::vector<std::string> k;
                             for (const auto& c : g.group.candidates) k.push_back(c.seam_key);
                             return k;
                           }())
                               .dump();
  // IMMEDIATE takes the write lock at the start, so the read between the two updates cannot leave
  // the transaction waiting to upgrade its lock.
  if (!conn.exec("BEGIN IMMEDIATE")) die("begin");
  {
    // Each statement has its own block and is gone before COMMIT. The WHERE clause ties the update
    // to the lease token from the claim, so a page held under another token stays untouched.
    auto up = conn.prepare(
        "UPDATE ocr_pages SET status = ?1, lease_until = NULL, lease_token = NULL, last_error_code = ?2, "
        "last_error_message = ?3, seam_keys_json = ?4, updated_at = ?5 WHERE job_id = ?6 AND page_index = ?7 AND "
        "status = 'processing' AND lease_token = ?8");
    if (!up || !up->bind_all("completed", nullptr, nullptr, keys, now, g.group.claim.job_id, 0, g.group.claim.lease_token) ||
        !up->run())
      die("update page");
  }
  {
    // Run for its cost; the sums are not read. The job has one page, just completed, so the update
    // below can bind "completed" directly.
    auto count = conn.prepare(
        "SELECT COUNT(*), COALESCE(SUM(status = 'completed'), 0), COALESCE(SUM(status = 'failed'), 0), "
        "COALESCE(SUM(status IN ('pending', 'processing')), 0) FROM ocr_pages WHERE job_id = ?1");
    if (!count || !count->bind(1, g.group.claim.job_id) || !count->step()) die("count");
  }
  {
    auto up = conn.prepare("UPDATE ocr_jobs SET status = ?1, updated_at = ?2 WHERE job_id = ?3");
    if (!up || !up->bind_all("completed", now, g.group.claim.job_id) || !up->run()) die("update job");
  }
  if (!conn.exec("COMMIT")) die("commit");
}

void bench_group(const fs::path& work, int rounds) {
  const fs::path images = work / "page-cache-images";
  fs::create_directories(images);
  std::vector<std::string> image_bytes;
  for (std::uint32_t q = 0; q < kCandidates; ++q) {
    // Appending 40,000 letters to a small PNG brings it to a realistic size to write, and the seed
    // q + 1 makes the bytes of each image different.
    image_bytes.push_back(ocr::testing::make_png(160, 120) + noise(40'000, q + 1));
    if (auto w = os::atomic_write(images / fmt::format("fig-{}.png", q), image_bytes.back()); !w) die(w.error().message);
  }
  // The last candidate starts at 39 * 60 = 2340 and takes 600 letters, ending at 2940, so each cut
  // is full length. A start beyond 3000 would make substr throw.
  const std::string page_text = noise(3000, 3);
  int round = 0;
  // Empty until the set-up step below fills them; the two timed steps dereference them without a
  // check.
  std::optional<Group> measured_group, bare_group;
  const fs::path staged_lib = work / "staged";
  const fs::path bare_lib = work / "bare";
  const auto [staged, bare] = best_of_both(
      rounds,
      [&] {
        auto ids = ocr::pipeline::stage::stage_ocr_page_group_reliably(measured_group->plan, measured_group->group);
        if (!ids || ids->size() != kCandidates) die(ids ? "ids" : ids.error().to_string());
        // Needs the claim still held and the same library that the plan names as its root.
        auto done = ocr::pipeline::stage::complete_paged_ocr_page_group(staged_lib, measured_group->group);
        if (!done) die(done.error().to_string());
      },
      [&] { bare_stage_and_commit(bare_lib, *bare_group, image_bytes); },
      [&] {
        // Set-up for the two timed steps. Each commit uses up its claim by completing the page, so
        // both groups are made anew, with a new round number, before they are used again.
        ++round;
        measured_group.emplace(make_group(staged_lib, images, round, page_text));
        bare_group.emplace(make_group(bare_lib, images, round, page_text));
      });
  report("stage + commit a 40-candidate group", staged, "the same atomic writes + transaction bare", bare, 1.3);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 && *argv[1] ? fs::path(argv[1])
                                             : fs::temp_directory_path() / fmt::format("bench-ocr-import-{}", ::getpid());
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
  // Deletes the whole directory, also one named on the command line, here and again at the end.
  // Pass a path whose contents may go.
  fs::remove_all(work);
  bench_reimport(work, rounds);
  bench_group(work, rounds);
  fs::remove_all(work);
  return 0;
}
