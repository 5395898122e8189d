// The one road by which a finished question text becomes a new question of a
// library: an id in its metadata block ("pending" refused), no lint errors,
// a source file created without ever replacing one, synced, then indexed;
// what was written is taken back when indexing fails.
//
// Every failure is coded E-CMD-IMPORT-LINT (the before-index step's
// failures are its own), except an index that another connection holds:
// E-FILE-LOCKED. The commit takes no lock: the caller owns the index
// connection and whatever guards it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "app/base/os/io_error.hpp"
#include "app/index/index.hpp"
#include "core/base/result.hpp"

namespace lorvix::import::commands {

namespace fs = std::filesystem;

// What a commit stored: the question id and its library-relative source file
// ("items/<qid>.q/source.lrq").
struct Committed {
  std::string qid;
  std::string file;

  bool operator==(const Committed&) const = default;
};

// The reply of an approval: the question, its source file, whether the user
// approved past a duplicate hint, and the candidate's source type. JSON keys
// qid, file, dup_confirmed, source_type in this order.
struct ApproveOutcome {
  std::string qid;
  std::string file;
  bool dup_confirmed = false;
  std::string source_type;

  bool operator==(const ApproveOutcome&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ApproveOutcome& o);

// Run after the source file is written and before it is indexed, with the final id.
using BeforeIndex = std::function<Result<void, CodedError>(std::string_view qid)>;
// Run by the rollback when the commit created the question folder.
using CleanUp = std::function<Result<void, CodedError>()>;
// Run before each attempt to write the source, with the id and the text
// about to be written: a caller that must know its question again after a
// crash notes them first. Its failure ends the commit before any write.
using BeforeWrite = std::function<Result<void, CodedError>(std::string_view qid, std::string_view text)>;

// With `reassign` an id already taken (indexed, or its file already on disk)
// gives way to a new one written into the metadata block.
Result<Committed, CodedError> commit_new_question_impl(const fs::path& root, std::string_view text,
                                                       index::Index& index, bool reassign);
Result<Committed, CodedError> commit_new_question_impl_with_before_index(const fs::path& root, std::string_view text,
                                                                         index::Index& index, bool reassign,
                                                                         const BeforeIndex& before_index,
                                                                         const CleanUp& clean_up,
                                                                         const BeforeWrite& before_write = {});

// The commit in its steps, for a caller that writes many questions side by
// side and holds the index only for its lookups and its indexing: the text
// checked (its id, never "pending", no lint error; no index needed), its id
// settled against the index, the question placed, then indexed or taken
// back. The commit above is these steps in a row.
struct NewQuestion {
  std::string id;
  std::string body;  // the text with its id line
};
Result<NewQuestion, CodedError> check_new_question(std::string_view text);
// One reason the commit refuses a text, in the words the teacher reads: a
// lint error at its line (0: of the question as a whole), or the reserved id.
struct Refusal {
  std::uint32_t line = 0;
  std::string message;

  bool operator==(const Refusal&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Refusal& r);
// "第 <line> 行：<message>", or the message alone for the whole question.
std::string refusal_text(const Refusal& r);
// Why check_new_question refuses `text`, reason by reason; empty exactly when it takes it.
std::vector<Refusal> commit_refusals(std::string_view text);
Result<void, CodedError> settle_new_question_id(NewQuestion& question, index::Index& index, bool reassign);
// A question written and not yet indexed: what indexing it, or taking it back, needs.
struct PlacedQuestion {
  std::string qid;
  std::string rel;  // "items/<qid>.q/source.lrq"
  fs::path source;
  std::string body;
  bool folder_created = false;
};
// How a placed source reaches the medium: flushed with its folder, or only
// flushed itself, for a writer of many that syncs each folder once after the last.
enum class Durability { synced, folder_left_to_caller };
Result<PlacedQuestion, CodedError> place_new_question(const fs::path& root, NewQuestion question, bool reassign,
                                                      const BeforeWrite& before_write,
                                                      Durability durability = Durability::synced);
// Indexes it; when that fails, takes it back (after `clean_up`) and fails.
Result<Committed, CodedError> index_placed_question(const PlacedQuestion& placed, index::Index& index,
                                                    const CleanUp& clean_up);
// The same for questions indexed together (index::Index::index_files): what
// indexing one is given, and its outcome from what indexing it gave.
index::Index::FileText file_to_index(const PlacedQuestion& placed);
Result<Committed, CodedError> indexed_or_taken_back(const PlacedQuestion& placed, Result<bool, index::Error> indexed,
                                                    const CleanUp& clean_up);

struct EnsuredId {
  std::string id;
  std::string text;
};
// The block's id when it has a non-blank one; else a new id and the text with
// "%% id: <id>" inserted after the first header line (a text without header
// comes back unchanged).
EnsuredId ensure_meta_id(std::string_view text);
// Replaces the first id line inside the metadata block; nothing else changes.
std::string replace_meta_id(std::string_view text, std::string_view new_id);
Result<void, CodedError> reject_reserved_question_id(std::string_view id);
// `written` is what a commit of `text` writes under whatever id it was given:
// the same text but for the block's id line (added or replaced).
bool commits_as(std::string_view text, std::string_view written);
// The lint findings of severity error, each as refusal_text writes it,
// joined with "；"; empty when there is none.
std::string lint_errors(std::string_view text);

// Creates `path` exclusively (any file or link there: already-exists), writes
// the bytes and syncs them to the medium. A file it created and could not
// fill or sync is removed again, so no partial file is left for a scan.
os::IoResult<> create_only_write(const fs::path& path, std::string_view bytes);

// Takes back a question that was written but not indexed: with its folder
// (after `clean_up`) when the commit created that folder, else only the
// source file. Failures are only logged.
void rollback_unindexed_question(std::string_view qid, const fs::path& source, bool folder_created,
                                 const CleanUp& clean_up);

}  // namespace lorvix::import::commands
