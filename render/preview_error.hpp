// The one error of every Typst compile path: building the preview source,
// the world, the compile, the budget, and the PDF and PNG output. Callers
// match on the kind; the interface shows the text.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "render/translator_error.hpp"

namespace lorvix::preview {

struct PreviewError {
  enum class Kind : std::uint8_t {
    NoGroups,
    EmptyGroup,
    InvalidQuestionId,
    ProjectionFailed,
    TranslationFailed,
    UnmappedZihao,
    PassthroughFailed,
    CompileFailed,
    WorkerAborted,
    BudgetExceeded,
    EmptyFragment,
    EmptyPdfInput,
    PdfExportFailed,
    NoPages,
    PngEncodeFailed,
  };

  Kind kind = Kind::CompileFailed;
  std::string subject;        // group title, question id, zihao grade or stage label
  std::string message;        // message, or the translation error's text
  std::uint64_t number = 0;   // budget in milliseconds, or the page index from 0
  std::optional<translator::TranslationError> translation;  // TranslationFailed, PassthroughFailed
  // The engine could not take the job at all (no helper, no world, no free
  // compile slot): the failure says nothing about the source, so nothing
  // may remember it against the source.
  bool engine_unavailable = false;

  static PreviewError no_groups() { return {Kind::NoGroups}; }
  static PreviewError empty_group(std::string title) { return {Kind::EmptyGroup, std::move(title)}; }
  static PreviewError invalid_question_id(std::string qid, std::string message) {
    return {Kind::InvalidQuestionId, std::move(qid), std::move(message)};
  }
  static PreviewError projection_failed(std::string qid, std::string message) {
    return {Kind::ProjectionFailed, std::move(qid), std::move(message)};
  }
  static PreviewError translation_failed(std::string qid, translator::TranslationError error) {
    std::string text = error.display();
    return {Kind::TranslationFailed, std::move(qid), std::move(text), 0, std::move(error)};
  }
  static PreviewError unmapped_zihao(std::string grade) { return {Kind::UnmappedZihao, std::move(grade)}; }
  static PreviewError passthrough_failed(translator::TranslationError error) {
    std::string text = error.display();
    return {Kind::PassthroughFailed, {}, std::move(text), 0, std::move(error)};
  }
  static PreviewError compile_failed(std::string message) { return {Kind::CompileFailed, {}, std::move(message)}; }
  static PreviewError worker_aborted(std::string stage, std::string message) {
    return {Kind::WorkerAborted, std::move(stage), std::move(message)};
  }
  static PreviewError budget_exceeded(std::string stage, std::uint64_t budget_ms) {
    return {Kind::BudgetExceeded, std::move(stage), {}, budget_ms};
  }
  static PreviewError empty_fragment() { return {Kind::EmptyFragment}; }
  static PreviewError empty_pdf_input() { return {Kind::EmptyPdfInput}; }
  static PreviewError pdf_export_failed(std::string message) {
    return {Kind::PdfExportFailed, {}, std::move(message)};
  }
  static PreviewError no_pages() { return {Kind::NoPages}; }
  static PreviewError png_encode_failed(std::uint64_t page_index, std::string message) {
    return {Kind::PngEncodeFailed, {}, std::move(message), page_index};
  }

  PreviewError unavailable() && {
    engine_unavailable = true;
    return std::move(*this);
  }

  // The display text shown to the user.
  std::string to_string() const;
  bool operator==(const PreviewError&) const = default;
};

// The text of a caught abort: the payload when it is a text, else a fixed note.
std::string panic_payload_message(const std::exception_ptr& payload);

}  // namespace lorvix::preview
