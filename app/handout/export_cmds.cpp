// export_library and save_question_card_png.
#include "app/handout/export_cmds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/handout/export.hpp"
#include "app/base/os/file.hpp"
#include "core/base/ascii.hpp"
#include "core/base/base64.hpp"
#include "core/base/regex.hpp"
#include "core/base/utf8.hpp"

namespace lorvix::export_cmds {

namespace {

// The export command passes its arguments through and converts the error type of the result. The
// picture command decodes and checks its data in memory, proposes a cleaned name in the save
// dialog and writes the bytes once a path comes back. The registration at the end ties both to the
// names under which the interface calls them. No state is kept between calls.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n";

bool refused_in_file_names(char32_t c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      // C0 controls, DEL and the C1 range are refused too, so a tab also becomes "-".
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

std::string_view trim_blanks_and_dots_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.remove_suffix(1);
  return s;
}

// Creates or truncates the file and writes the bytes.
os::IoResult<> write_file(const std::filesystem::path& path, std::string_view bytes) {
  int raw;
  // A signal can interrupt open, so EINTR is retried; other errors leave raw negative for the
  // check below.
  do raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  while (raw < 0 && errno == EINTR);
  os::UniqueFd fd(raw);
  if (!fd) return fail(os::IoError::from_errno(errno));
  TRY(os::write_all(fd.get(), bytes));
  // Closed by hand because some file systems report a delayed write error at this point, and a
  // destructor could not return it.
  if (const int err = fd.close(); err != 0) return fail(os::IoError::from_errno(err));
  return {};
}

}  // namespace

Result<export_::ExportReport, AppError> export_library(const std::string& library,
                                                       const std::optional<std::vector<std::string>>& question_ids,
                                                       const std::string& out_path) {
  auto report = export_::export_library(library, question_ids, out_path);
  if (!report) return fail(AppError::from(report.error()));
  return *report;
}

std::string clean_card_file_name(std::string_view suggested) {
  std::string replaced;
  for (std::size_t i = 0; i < suggested.size();) {
    // Steps by character: continuation bytes 0x80 to 0x9F must not be taken for C1 controls.
    const auto d = utf8::decode(suggested, i);
    if (refused_in_file_names(d.scalar)) replaced += '-';
    else replaced.append(suggested.substr(i, d.length));
    i += d.length;
  }
  // One kind of ending can hide another: "report. . " loses its outer blank, then the mix of dots
  // and blanks, and the last trim takes wider blanks the dots had covered.
  const std::string_view cleaned = utf8::trim(trim_blanks_and_dots_end(utf8::trim(replaced)));
  static const auto letter_or_digit = regex::Regex::must(R"([\p{Alphabetic}\p{N}])");
  if (cleaned.empty() || !letter_or_digit.is_match(cleaned)) return "question.png";
  // The first dot ends the stem, so "con.tar.gz" is tested as "con" and becomes "con_.tar.gz".
  const std::size_t dot = cleaned.find('.');
  const std::string_view stem = cleaned.substr(0, dot);
  if (ascii::is_reserved_device_name(stem))
    return std::string(stem) + "_" + std::string(dot == std::string_view::npos ? "" : cleaned.substr(dot));
  return std::string(cleaned);
}

Result<std::optional<std::string>, std::string> save_question_card_png(dialog::SaveDialog& dialogs,
                                                                       const std::string& png_base64,
                                                                       const std::string& suggested_name) {
  if (png_base64.empty()) return fail("PNG 数据为空");
  auto png = base64::decode_strict(png_base64);
  if (!png) return fail("base64 解码失败：" + png.error().text());
  if (!png->starts_with(kPngSignature)) return fail("数据不是有效的 PNG");

  auto chosen = dialogs.save_file(dialog::SaveFileRequest{
      .file_name = clean_card_file_name(suggested_name), .filters = {{.name = "PNG", .extensions = {"png"}}}});
  // An empty optional is a cancel and counts as success; a present but failed result carries the
  // dialog's own text.
  if (!chosen) return std::nullopt;
  if (!*chosen) return fail(chosen->error());
  const std::filesystem::path& path = **chosen;
  if (auto written = write_file(path, *png); !written)
    return fail(fmt::format("写入失败：{}: {}", path.string(), written.error().message));
  return path.string();
}

}  // namespace lorvix::export_cmds

namespace lorvix::commands {

void register_export_commands(Registry& registry) {
  using namespace export_cmds;
  registry.add("export_library", Mode::Async, {"library", "question_ids", "out_path"}, export_library);
  // The interface does not send "dialogs"; it comes from the managed state.
  registry.add("save_question_card_png", Mode::Async, {"dialogs", "png_base64", "suggested_name"},
               save_question_card_png);
}

}  // namespace lorvix::commands
