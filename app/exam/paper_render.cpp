/*
 * Turns a stored exam record, or a LaTeX source edited from one, into a PDF in that exam's build
 * folder. A record's plan is resolved to question files, offered to the plugin hook and checked
 * again; it then goes to Typst or XeLaTeX, and a Typst run that declines or fails drops through to
 * XeLaTeX. The edited source skips the hook and Typst and is compiled as received once its checks
 * pass. Both entry points create the build folder, take its lock and sweep leftovers, in that
 * order, before they write work files. XeLaTeX runs in a temporary folder, and the files to be
 * kept are moved out afterwards.
 */
#include "app/exam/paper_render.hpp"

#include <limits>
#include <span>
#include <set>
#include <system_error>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/exam/plan_error.hpp"
#include "app/exam/render.hpp"
#include "app/exam/render_lock.hpp"
#include "app/exam/typst_route.hpp"
#include "app/exam/xelatex_route.hpp"
#include "app/index/error.hpp"
#include "app/logging/log.hpp"
#include "app/render/rich_tex.hpp"
#include "core/exam_template.hpp"
#include "core/time.hpp"

namespace lorvix::exam::render {

namespace {

constexpr std::string_view kLogTarget = "lorvix::exam::render";
// The code on refusals that blame the hook's returned value, so a plugin fault reads differently
// from an I/O fault of the render itself.
constexpr std::string_view kTrap = "E-PLUGIN-TRAP";
// Names the place of the offending text when the scan of the plan's own words finds a refused TeX
// primitive.
constexpr std::string_view kPlanTexts = "试卷方案的文字（名称、科目、日期、注意事项、大题标题与说明）";

std::string io_text(const std::error_code& ec) { return os::IoError::from_code(ec).message; }

Result<void, CodedError> create_build_dir(const fs::path& build) {
  std::error_code ec;
  // A folder that already exists leaves `ec` clear, so a repeated render passes. The return value
  // would not do as a test, being false in that case too.
  fs::create_directories(build, ec);
  if (ec) return fail(CodedError::bracket("E-CMD-IO", "创建 build 目录失败: " + io_text(ec)));
  return {};
}

// The work folders that renders killed midway left, in the build folder of
// every exam: a paper may never be rendered again.
void sweep_build_tmps(const fs::path& root) {
  // Sweeping is a courtesy to later renders: a listing that fails ends it silently instead of
  // failing the paper at hand.
  auto builds = os::list_dir(root / ".index" / "build");
  if (!builds) return;
  for (const auto& entry : *builds)
    if (entry.type == fs::file_type::directory) os::sweep_stale_tmps(entry.path);
}

// Questions without a source are dropped, so the result can be shorter than `refs` and its
// positions must not be read as question numbers.
std::vector<PrintedQuestion> printed_questions(const std::vector<QuestionRef>& refs) {
  std::vector<PrintedQuestion> out;
  for (const auto& ref : refs)
    if (ref.source) out.push_back({ref.qid, *ref.source});
  return out;
}

// The sources of the record's questions, which an edited copy of its paper
// prints; a question no longer in the library has none.
Result<std::vector<PrintedQuestion>, CodedError> record_questions(const fs::path& root, const ExamPlanWire& plan) {
  // The index is opened only for this lookup; the result holds ids and paths and does not refer
  // back to it.
  auto index = index::Index::open(root);
  if (!index)
    return fail(index::coded(std::move(index).error().context("打开题库索引失败: "), "E-CMD-IO", CodedError::Form::bracket));
  std::vector<QuestionRef> refs;
  for (const auto& group : plan.groups)
    for (const auto& item : group.items)
      refs.push_back(QuestionRef{item.qid, item.score, TRY(resolve_qid_src(*index, root, item.qid, true))});
  // The `true` passed to `resolve_qid_src` lets a missing question come back without a path
  // instead of failing the whole call; `printed_questions` then leaves it out.
  return printed_questions(refs);
}

// The graphics wrapper's own two lines (a "%" made a plain character while
// a folder's name is read, and back) are the one \catcode a paper this
// program wrote holds; its edited copy may keep them.
std::string without_graphics_catcodes(std::string_view source) {
  // Works on a copy that only the scan reads; the source that gets compiled keeps both lines. Each
  // match is overwritten with as many spaces, so the text keeps its length, and a \catcode spelled
  // in another way stays visible to the scan.
  std::string out(source);
  for (std::string_view line : {std::string_view("\\catcode37=12\\relax\n"), std::string_view("\\catcode37=14\\relax\n")})
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + line.size()))
      out.replace(at, line.size(), line.size(), ' ');
  return out;
}

// Borrows everything it holds, the stamp included, so it must not outlive the locals of the
// function that builds it. It is made for a single call and not stored.
struct XelatexRoute {
  const fs::path& root;
  const fs::path& build;
  const fs::path& template_dir;
  std::string_view stamp;
  std::uint64_t render_time;
  const RenderOpts& opts;
  const RenderProgressListener& progress;
};

// Takes the plan and the template config by value because it alters both before typesetting. The
// caller must already hold the exam's lock and have created the build folder, as the moves and the
// clean-up here work on files in it.
Result<RenderedExam, CodedError> render_xelatex(const XelatexRoute& r, exam_plan::ExamPlan plan,
                                                const std::vector<QuestionRef>& refs,
                                                exam_template::TemplateConfig config,
                                                const std::optional<ExamLayoutWire>& layout,
                                                std::vector<std::string> warnings,
                                                std::chrono::steady_clock::time_point start) {
  TRY(stage_lorvix_macros_for_xelatex(r.build, r.template_dir));
  const std::string created = time::format_rfc3339_utc(r.render_time);
  // Has to come before either source is generated, so that the text that is scanned and the text
  // that is compiled describe the same reduced plan.
  if (plan.variant == ExamVariant::answersOnly) prepare_answers_only(plan);
  // A layout stored with the record overrides the template's seal line. This must precede
  // `render_preamble`, which reads the config; without a stored layout the template's value stands
  // and the title preset falls back to "standard".
  if (layout) config.sealline = layout->sealline;
  const std::string preamble = exam_template::render_preamble(config);
  // Still without the questions' own text: `expand_exam_tex` brings that in below, after the scan
  // of the plan's words.
  const std::string source = exam_plan::render_exam_source_with_title_preset(
      plan, preamble, created, layout ? std::string_view(layout->title_preset) : std::string_view("standard"));
  // The plan's texts and the template's fields go in as LaTeX, as question
  // sources do, so they meet the same check before the questions join them;
  // the preamble is the template's (its raw form was checked as such).
  const std::string plan_texts = exam_plan::render_exam_source_with_title_preset(
      plan, "", created, layout ? std::string_view(layout->title_preset) : std::string_view("standard"));
  if (auto primitive = lorvix::render::scan_unsafe_tex_primitive(plan_texts))
    return fail(unsafe_tex_message(kPlanTexts, *primitive));

  // The reference list, not the plan, supplies the questions and their count, so `refs` must match
  // the plan's groups in order, as it does after the hook's overrides.
  std::string expanded = TRY(expand_exam_tex(r.root, source, refs.size(), refs, plan.variant,
                                             questions_step(r.progress, RenderEngineUsed::Tex)));
  // The run's work files live in a folder of its own, named for its process:
  // a run killed midway leaves it to the next render's sweep; a finished one
  // moves out what stays.
  const std::string stem = fmt::format("exam-{}", r.stamp);
  auto work = os::TmpDir::create(r.build, stem);
  if (!work) return fail(CodedError::bracket("E-CMD-IO", "创建 build 目录失败: " + work.error().message));
  const fs::path tex = work->path() / (stem + ".tex");
  // Written inside the work folder, so a render that stops at any later step leaves no half-made
  // .tex among the exam's finished papers.
  if (auto w = os::atomic_write(tex, expanded); !w)
    return fail(
        CodedError::bracket("E-CMD-IO", fmt::format("写展开 .tex {} 失败: {}", tex.string(), w.error().message)));
  // By now the questions are all expanded, hence `done` equal to `total`.
  tell(r.progress, {.step = RenderStep::Document, .engine = RenderEngineUsed::Tex, .done = refs.size(),
                    .total = refs.size()});
  const fs::path xelatex = TRY(find_xelatex());
  const auto pass = [&r](int done, int planned) {
    tell(r.progress, {.step = RenderStep::Compile, .engine = RenderEngineUsed::Tex,
                      .done = static_cast<std::size_t>(done), .total = static_cast<std::size_t>(planned)});
  };
  // The result is held rather than passed through TRY, because a failed run may still have files
  // to move out before its error is returned.
  auto ran = run_xelatex_with_log(xelatex, tex, library_view(r.root, printed_questions(refs), expanded),
                                  work->path(), r.template_dir, build_xelatex_env(), work->path() / (stem + ".log"),
                                  pass);
  // What stays of the run: the PDF, and its work files too when they are to
  // be kept (those a failed run got to write).
  static constexpr std::string_view kPdf[] = {"pdf"};
  static constexpr std::string_view kAll[] = {"pdf", "tex", "log", "aux", "out"};
  const auto kept = r.opts.keep_intermediates ? std::span<const std::string_view>(kAll)
                                              : std::span<const std::string_view>(kPdf);
  if (!ran) {
    // A failure to move is ignored here so that the compile error, which tells the user what went
    // wrong, is the one reported.
    if (r.opts.keep_intermediates) (void)move_outputs(work->path(), r.build, stem, kept);
    return fail(std::move(ran).error());
  }
  TRY(move_outputs(work->path(), r.build, stem, kept));

  RenderedExam out{.pdf_path = (r.build / (stem + ".pdf")).string(), .warnings = std::move(warnings)};
  // Runs after the move, when the outputs are in the build folder. Without `keep_intermediates` it
  // also clears work files an earlier render left there under the same stamp, and no log path is
  // reported.
  out.build_log_path = cleanup_intermediates(r.build, r.stamp, r.opts.keep_intermediates);
  if (r.opts.keep_intermediates) {
    out.tex_path = (r.build / (stem + ".tex")).string();
    // The expanded text is given away only here, after its last reader; callers that did not ask
    // for work files get neither the path nor the source.
    out.tex_source = std::move(expanded);
  }
  out.duration_ms = elapsed_ms(start);
  return out;
}

}  // namespace

// Only composes the path and does not touch the disk; `create_build_dir` makes the folder. The id
// is used as it stands, so it has to be a valid exam id by this point.
fs::path exam_build_dir(const fs::path& root, std::string_view exam_id) {
  return root / ".index" / "build" / fs::path(std::string(exam_id));
}

nlohmann::json export_before_render_payload(const exam_plan::ExamPlan& plan, std::string_view exam_id) {
  // Started as an explicit array so that a plan without groups is sent as [] and not as null.
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& group : plan.groups) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : group.items)
      items.push_back({{"qid", item.qid}, {"score", item.score}, {"spacingAfterMm", item.spacing_after_mm}});
    // An absent instruction is sent as null, so the member is present in every group and a hook
    // can tell "none" from an empty text.
    groups.push_back({{"title", group.title},
                      {"instruction", group.instruction ? nlohmann::json(*group.instruction) : nlohmann::json()},
                      {"items", std::move(items)}});
  }
  return {{"examId", exam_id}, {"groups", std::move(groups)}};
}

// Limits are checked before any question is looked up, and the new groups and references are built
// aside. `plan` is overwritten before `validate` runs while `refs` changes only after it, so after
// an error the two may disagree and the caller must drop both, as the render does by returning.
Result<void, CodedError> apply_export_before_render_group_overrides(exam_plan::ExamPlan& plan,
                                                                    std::vector<QuestionRef>& refs, index::Index& index,
                                                                    const fs::path& root, bool allow_missing,
                                                                    const nlohmann::json& payload,
                                                                    const nlohmann::json& result) {
  // An echoed payload leaves the plan and references exactly as they were, so its titles do not
  // pass through `latex_escape` below.
  if (result.is_object() && result == payload) return {};
  static const nlohmann::json kNull;
  // A result that is not an object, or has no "groups", is handed on as null, so
  // `groups_from_value` judges every shape and words the error. The null is static because
  // `member` points at it.
  const nlohmann::json* member = &kNull;
  if (result.is_object()) {
    if (auto it = result.find("groups"); it != result.end()) member = &*it;
  }
  auto groups = groups_from_value(*member);
  if (!groups)
    return fail(CodedError::colon(
        kTrap, fmt::format("export.beforeRender 钩子返回值缺少合法的 groups 数组：{}", groups.error())));
  // The limit itself is allowed: 500 groups pass and 501 are refused.
  if (groups->size() > kMaxHookGroups)
    return fail(CodedError::colon(
        kTrap, fmt::format("export.beforeRender 钩子返回的分组数量 {} 超出上限 {}", groups->size(), kMaxHookGroups)));
  // Items are counted across groups, since the group limit alone does not bound them: 500 groups
  // of 10 make 5000 and pass, while 500 groups of 11 make 5500 and are refused.
  std::size_t items = 0;
  for (const auto& g : *groups) items += g.items.size();
  if (items > kMaxHookItems)
    return fail(CodedError::colon(
        kTrap, fmt::format("export.beforeRender 钩子返回的题目总数 {} 超出上限 {}", items, kMaxHookItems)));

  // Ids resolved before the hook are reused, including those found to have no source, so only ids
  // the plugin added reach the index. For an id listed twice `emplace` keeps the first entry.
  std::unordered_map<std::string, std::optional<fs::path>> known;
  for (const auto& ref : refs) known.emplace(ref.qid, ref.source);
  std::vector<QuestionRef> next;
  next.reserve(items);
  std::vector<exam_plan::ExamGroup> converted;
  converted.reserve(groups->size());
  // Summed in 64 bits so that passing the i32 range can be seen. The flag stays set once raised:
  // scores 2147483647, 1 and -1 end at 2147483647 but are refused, because the running sum reached
  // 2147483648.
  std::int64_t total = 0;
  bool overflow = false;
  for (auto& group : *groups) {
    // Titles and instructions from a hook count as plain text, so they are escaped here before
    // they join a plan whose texts go into the source as LaTeX.
    group.title = exam_plan::latex_escape(group.title);
    if (group.instruction) group.instruction = exam_plan::latex_escape(*group.instruction);
    for (const auto& item : group.items) {
      std::optional<fs::path> source;
      if (auto it = known.find(item.qid); it != known.end()) source = it->second;
      else source = TRY(resolve_qid_src(index, root, item.qid, allow_missing));
      next.push_back(QuestionRef{item.qid, item.score, std::move(source)});
      total += item.score;
      if (total > std::numeric_limits<std::int32_t>::max() || total < std::numeric_limits<std::int32_t>::min())
        overflow = true;
    }
    // The group is moved from, so this must follow the loop that reads its items.
    converted.push_back(exam_plan::ExamGroup::from(std::move(group)));
  }
  if (overflow) return fail(CodedError::colon(kTrap, "export.beforeRender 钩子返回的分值总和超出 i32 范围"));
  plan.groups = std::move(converted);
  plan.total_score = static_cast<std::int32_t>(total);
  // The limits above cover only size and total; the plan's own rules are applied to the replaced
  // groups here, before anything is typeset.
  if (auto messages = plan.validate(); !messages.empty())
    return fail(
        CodedError::colon(kTrap, fmt::format("export.beforeRender 钩子返回值校验失败：{}", fmt::join(messages, "; "))));
  refs = std::move(next);
  return {};
}

// Everything up to the hook works on the record and the library without the lock; from
// `acquire_exam_lock` on, one render at a time works in the exam's build folder. The template
// checks come before the choice of engine, so both routes start from the same accepted input.
Result<RenderedExam, CodedError> render_exam_pdf_with_engine(const fs::path& root,
                                                             const std::optional<fs::path>& resources,
                                                             std::string_view exam_id, const RenderOpts& opts,
                                                             std::uint64_t render_time, plugin::HookRunner& hooks,
                                                             render_settings::RenderEngine engine,
                                                             const RenderProgressListener& progress) {
  const auto start = std::chrono::steady_clock::now();
  const exam_manifest::ExamManifest record = TRY(exam_manifest::load_exam_manifest_impl(root, exam_id));
  const std::optional<ExamLayoutWire> layout = record.plan.layout;
  exam_plan::ExamPlan plan = TRY(as_coded(exam_plan::ExamPlan::try_from(record.plan)));
  // The caller's variant replaces the stored one for this render only; the record on disk is not
  // rewritten.
  if (opts.variant_override) plan.variant = TRY(as_coded(parse_variant(*opts.variant_override)));

  auto index = index::Index::open(root);
  if (!index) return fail(index::coded(std::move(index).error().context("打开题库索引失败: "), "E-CMD-IO", CodedError::Form::bracket));
  std::vector<QuestionRef> refs;
  // The ids of the stored plan, noted before the hook can replace `refs`, so that a warning can
  // say whether a missing question came from the record or from a plugin.
  std::set<std::string> own_ids;
  for (const auto& group : plan.groups) {
    for (const auto& item : group.items) {
      refs.push_back(QuestionRef{item.qid, item.score, TRY(resolve_qid_src(*index, root, item.qid, opts.allow_missing))});
      own_ids.insert(item.qid);
    }
  }

  const nlohmann::json payload = export_before_render_payload(plan, exam_id);
  const nlohmann::json hooked = TRY(plugin::as_coded(hooks.run_hooks(plugin::kExportBeforeRender, root, payload)));
  TRY(apply_export_before_render_group_overrides(plan, refs, *index, root, opts.allow_missing, payload, hooked));

  std::vector<std::string> warnings;
  // Done after the hook, so questions it removed give no warning and those it added do. A missing
  // id printed twice is warned about twice.
  for (const auto& ref : refs) {
    if (ref.source) continue;
    warnings.push_back(own_ids.contains(ref.qid)
                           ? fmt::format("[W_MISSING_QID] qid {} 不存在,已插占位", ref.qid)
                           : fmt::format("[W_MISSING_QID] 插件新增的 qid {} 不存在,已插占位", ref.qid));
  }

  const fs::path template_dir = TRY(find_template_dir(root, resources, kTemplateName));
  TRY(ensure_lorvix_macros(root, template_dir));
  const fs::path build = exam_build_dir(root, exam_id);
  TRY(create_build_dir(build));
  // The folder must exist before its lock can be taken, and the lock stays a named local so that
  // it is held until the function returns, through a Typst attempt and the XeLaTeX run after it.
  const ExamLock lock = TRY(acquire_exam_lock(build));
  sweep_build_tmps(root);

  auto layout_template = TRY(load_layout_config_with_scenario(root, resources, plan.template_id));
  // The raw preamble goes into the source verbatim and can arrive by sync.
  if (layout_template.config.raw_preamble) {
    if (auto primitive = lorvix::render::scan_unsafe_tex_primitive(*layout_template.config.raw_preamble,
                                                                     lorvix::render::TexText::template_text))
      return fail(unsafe_tex_message("排版模板 rawPreamble", *primitive));
  }

  if (engine == render_settings::RenderEngine::Typst) {
    // Nothing is moved into this input: if Typst declines or fails, the XeLaTeX route below still
    // needs the same plan, references, config and warnings.
    TypstOutcome outcome = render_exam_typst_pdf(TypstRouteInput{.start = start,
                                                                 .root = root,
                                                                 .build_dir = build,
                                                                 .plan = plan,
                                                                 .refs = refs,
                                                                 .layout_template = layout_template.config,
                                                                 .warnings = warnings,
                                                                 .resources = resources,
                                                                 .layout = layout,
                                                                 .render_time = render_time,
                                                                 .scenario = layout_template.scenario,
                                                                 .progress = progress});
    if (auto* done = std::get_if<RenderedExam>(&outcome)) return std::move(*done);
    // A decline means the paper uses something the Typst route does not support and is only
    // logged; a failure is also recorded in the build folder. Both continue to XeLaTeX, so neither
    // is an error to the caller.
    if (auto* declined = std::get_if<TypstDeclined>(&outcome))
      log::info(kLogTarget, fmt::format("整卷 Typst 渲染旁路（exam={}）: {}", exam_id, declined->reason));
    else
      record_typst_fallback(build, exam_id, render_time, std::get<TypstFailed>(outcome).error);
  }

  // Kept in a local because `XelatexRoute` holds only a view of it. The stamp has whole seconds:
  // 2026-01-01T00:00:00Z becomes 20260101T000000Z, so two renders of one exam given the same time
  // write the same file names.
  const std::string stamp = time::timestamp_filename_safe(render_time);
  // `start` was taken on entry, so the reported duration includes the time spent on a Typst
  // attempt that came to nothing.
  return render_xelatex(XelatexRoute{root, build, template_dir, stamp, render_time, opts, progress}, std::move(plan),
                        refs, std::move(layout_template.config), layout, std::move(warnings), start);
}

Result<RenderedExam, CodedError> render_exam_pdf_impl(const fs::path& root, std::string_view exam_id,
                                                      const RenderOpts& opts, std::uint64_t render_time,
                                                      plugin::HookRunner& hooks) {
  return render_exam_pdf_with_engine(root, std::nullopt, exam_id, opts, render_time, hooks,
                                     render_settings::current());
}

// The cheap checks of the text come first, so a refused source costs no disk access and leaves the
// exam's folder untouched. The record is loaded only to learn which questions' files the source
// may need; its plan is not typeset again.
Result<RenderedExam, CodedError> render_exam_pdf_from_source_impl(const fs::path& root,
                                                                  const std::optional<fs::path>& resources,
                                                                  std::string_view exam_id, std::string_view source,
                                                                  std::uint64_t render_time) {
  const auto start = std::chrono::steady_clock::now();
  // Counted in bytes, not characters: 2097152 bytes pass and one more is refused.
  if (source.size() > kMaxSourceBytes) return fail(CodedError::bracket("E-CMD-PARSE", "TeX 源码超过 2 MiB 上限"));
  if (source.find('\0') != std::string_view::npos)
    return fail(CodedError::bracket("E-CMD-PARSE", "TeX 源码包含 NUL 字节"));
  if (auto primitive = lorvix::render::scan_unsafe_tex_primitive(without_graphics_catcodes(source)))
    return fail(unsafe_tex_message("源码重编译的试卷源码", *primitive));
  if (auto valid = exam_plan::validate_id(exam_id); !valid)
    return fail(CodedError::bracket("E-CMD-PARSE", "exam id 不合法: " + valid.error().text()));
  const exam_manifest::ExamManifest record = TRY(exam_manifest::load_exam_manifest_impl(root, exam_id));
  std::vector<PrintedQuestion> questions = TRY(record_questions(root, record.plan));

  const fs::path build = exam_build_dir(root, exam_id);
  TRY(create_build_dir(build));
  const ExamLock lock = TRY(acquire_exam_lock(build));
  sweep_build_tmps(root);
  const fs::path template_dir = TRY(find_template_dir(root, resources, kTemplateName));
  TRY(ensure_lorvix_macros(root, template_dir));
  TRY(stage_lorvix_macros_for_xelatex(build, template_dir));

  // The run works in a folder of its own, as a paper's does: the build
  // folder holds earlier papers, the teacher's copies among them.
  const std::string stem = fmt::format("advanced-{}", time::timestamp_filename_safe(render_time));
  auto work = os::TmpDir::create(build, stem);
  if (!work) return fail(CodedError::bracket("E-CMD-IO", "写入 TeX 临时文件失败: " + work.error().message));
  const fs::path tex = work->path() / (stem + ".tex");
  // The final places in the build folder. The run writes its log under the same file name in the
  // work folder, and `move_outputs` brings it here.
  const fs::path log = build / (stem + ".log");
  const fs::path pdf = build / (stem + ".pdf");
  if (auto w = os::atomic_write(tex, source); !w)
    return fail(CodedError::bracket("E-CMD-IO", "写入 TeX 临时文件失败: " + w.error().message));
  // Wrapped in a lambda so that a TRY failing inside it, for instance when xelatex is not found,
  // leaves only the lambda; the move and the clean-up below then still run.
  auto run = [&]() -> Result<void, CodedError> {
    const fs::path xelatex = TRY(find_xelatex());
    return run_xelatex_with_log(xelatex, tex, library_view(root, std::move(questions), source), work->path(), template_dir,
                                build_xelatex_env(), work->path() / (stem + ".log"));
  }();
  static constexpr std::string_view kKept[] = {"pdf", "log"};
  // The outcome is kept for later instead of returned at once, since the clean-up has to follow in
  // either case. It is given this run's PDF and log as the files to spare.
  auto moved = move_outputs(work->path(), build, stem, kKept);
  cleanup_advanced_artifacts(build, pdf, log);
  // The compile error takes precedence: a failed move is reported only when the run itself
  // succeeded, as a failed run may have no PDF to move.
  if (run && !moved) return fail(std::move(moved).error());
  if (!run) return fail(std::move(run).error());
  // No `tex_path` is given, because the .tex is not among the kept files; the caller gets the text
  // back as `tex_source` instead.
  return RenderedExam{.pdf_path = pdf.string(),
                      .tex_source = std::string(source),
                      .build_log_path = log.string(),
                      .duration_ms = elapsed_ms(start)};
}

}  // namespace lorvix::exam::render
