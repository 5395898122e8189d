/*
 * Gives plugin host code a library object backed by the index on disk. Opening a root opens the
 * index there and hands the connection to a new object, which owns it together with the root path.
 * Reads are answered from that index, and its errors are reduced to their message text. Saves
 * leave this route for the shared question save function, which needs the root, the index and a
 * write lock that it takes itself.
 */
#include "app/library/plugin_library.hpp"

#include <utility>

#include "app/index/browse_query.hpp"
#include "app/index/fetch.hpp"
#include "app/index/index.hpp"
#include "app/library/question_cmds.hpp"

namespace lorvix::plugin_library {

namespace {

using plugin::host::QuestionRow;

// The index's failure, which the host quotes in its own texts.
template <class T>
Result<T, CodedError> coded(Result<T, index::Error> r) {
  if (!r) return fail(CodedError::plain(std::move(r).error().message));
  return std::move(*r);
}

// One connection to the library's index, opened per host call.
class IndexLibrary final : public plugin::host::Library {
 public:
  IndexLibrary(std::filesystem::path root, index::Index idx) : root_(std::move(root)), idx_(std::move(idx)) {}

  Result<std::vector<QuestionRow>, CodedError> get(const std::vector<std::string>& ids) override {
    auto rows = TRY(coded(idx_.get(ids)));
    std::vector<QuestionRow> out;
    out.reserve(rows.size());
    // Both strings are moved out, so the index rows are spent after this loop.
    for (auto& r : rows) out.push_back(QuestionRow{std::move(r.qid), std::move(r.raw)});
    return out;
  }

  Result<std::vector<std::string>, CodedError> search(std::string_view query, std::string_view subject,
                                                      std::uint32_t limit) override {
    index::browse::BrowseQuery q;
    q.query = std::string(query);
    q.subject = std::string(subject);
    q.sel_kind = "all";
    q.limit = limit;
    return coded(idx_.browse(q));
  }

  Result<std::vector<std::string>, CodedError> subjects() override {
    auto rows = TRY(coded(idx_.subjects()));
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (auto& s : rows) out.push_back(std::move(s.name));
    return out;
  }

  // No surroundings are kept here, so the plugin's text becomes the whole file, ends included. The
  // save outcome is dropped: a plugin learns of success or failure, not of the backup path or
  // duplicates.
  Result<void, CodedError> save(std::string_view id, std::string_view text) override {
    TRY(question_cmds::do_save_question(root_, id, text, idx_));
    return {};
  }

 private:
  std::filesystem::path root_;
  index::Index idx_;
};

class IndexOpener final : public plugin::host::LibraryOpener {
 public:
  Result<std::unique_ptr<plugin::host::Library>, CodedError> open(const std::filesystem::path& root) override {
    auto idx = TRY(coded(index::Index::open(root)));
    return std::make_unique<IndexLibrary>(root, std::move(idx));
  }
};

}  // namespace

std::shared_ptr<plugin::host::LibraryOpener> index_opener() { return std::make_shared<IndexOpener>(); }

}  // namespace lorvix::plugin_library
