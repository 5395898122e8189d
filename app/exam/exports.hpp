// Taking a rendered paper out of the library: the PDF or the LaTeX source
// copied to a path of the user's choice (only render outputs of the
// library's .index/build are accepted as sources), an edited LaTeX text
// saved, or a ZIP bundle of the PDF, the optional source and a manifest.
// Every destination is replaced whole or left as it was.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::exam::render {

namespace fs = std::filesystem;

Result<void, CodedError> copy_exam_pdf_impl(const fs::path& source, const fs::path& destination, const fs::path& root);
Result<void, CodedError> copy_exam_tex_impl(const fs::path& source, const fs::path& destination, const fs::path& root);

// At most 2 MiB without NUL, to a ".tex" destination.
Result<void, CodedError> export_exam_tex_impl(std::string_view source_tex, const fs::path& destination);

}  // namespace lorvix::exam::render

namespace lorvix::exam::bundle {

namespace fs = std::filesystem;

inline constexpr std::string_view kCode = "E-CMD-EXPORT-EXAM";
inline constexpr std::string_view kSchema = "lorvix-exam-bundle-1";

struct ExamBundleExportReport {
  std::string out_path;
  std::vector<std::string> files;
};
nlohmann::ordered_json to_json(const ExamBundleExportReport& report);
void to_json(nlohmann::ordered_json& j, const ExamBundleExportReport& report);

// The manifest's bytes: files, schema, source_library (pretty, two spaces).
std::string manifest_json(const std::vector<std::string>& files, std::string_view library_root);

// "paper.pdf", "paper.tex" when given, "manifest.json", built in a work
// folder beside the destination and moved into place by one rename; the
// work folder and the part file are gone afterwards on every path.
Result<ExamBundleExportReport, CodedError> export_exam_bundle_impl(const std::string& library_root,
                                                                   const std::string& pdf_path,
                                                                   const std::optional<std::string>& tex_path,
                                                                   const std::string& destination);

}  // namespace lorvix::exam::bundle
