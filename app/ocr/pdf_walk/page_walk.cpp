// The page walk behind the module's entry. The page tree is walked: a reader
// that trusts the tree's /Count would size a job by whatever the file claims.
// The walk counts as qpdf's own page list does, but reads each node straight
// from the file where it plainly can (page_tree) and with qpdf only where it
// must, dropping from qpdf's cache each page it read: a PDF of 100,000 pages
// is counted in a fraction of a second and of its size in memory.
#define POINTERHOLDER_TRANSITION 4

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/ocr/pdf_walk/page_tree.hpp"
#include "app/ocr/pdf_walk/walk_entry.hpp"

namespace lorvix::ocr::pdf_walk {

namespace {

// A node waiting in the walk: an indirect object, or a kid written in place.
struct Pending {
  QPDFObjGen og;
  std::optional<QPDFObjectHandle> direct;
};

class PageWalk {
 public:
  PageWalk(QPDF& pdf, std::string_view bytes) : pdf_(pdf), bytes_(bytes), xref_(pdf.getXRefTable()) {}

  // The leaves below the root, as QPDF::getAllPages would list them: an
  // inner node is one with /Kids, a leaf met twice counts twice, an inner
  // node met twice is a loop (none then). Throws what qpdf throws.
  std::optional<std::size_t> count() {
    QPDFObjectHandle root = pdf_.getRoot().getKey("/Pages");
    if (root.isDictionary() && root.hasKey("/Parent")) return QPDFPageDocumentHelper(pdf_).getAllPages().size();
    if (!root.hasKey("/Kids")) return std::nullopt;
    if (!enter(root.getObjGen())) return std::nullopt;
    push_kids_of(root);
    std::size_t leaves = 0;
    while (!stack_.empty()) {
      Pending next = std::move(stack_.back());
      stack_.pop_back();
      if (next.direct) {
        if (!next.direct->hasKey("/Kids")) {
          ++leaves;
          continue;
        }
        push_kids_of(*next.direct);
        continue;
      }
      if (auto node = raw_node(next.og)) {
        if (!node->has_kids) {
          ++leaves;
          continue;
        }
        if (!enter(next.og)) return std::nullopt;
        for (auto it = node->kids.rbegin(); it != node->kids.rend(); ++it)
          stack_.push_back({QPDFObjGen(it->number, it->generation), std::nullopt});
        continue;
      }
      QPDFObjectHandle resolved = pdf_.getObject(next.og);
      if (!resolved.hasKey("/Kids")) {
        ++leaves;
        pdf_.replaceObject(next.og, QPDFObjectHandle::newNull());  // nothing reads this page again
        continue;
      }
      if (!enter(next.og)) return std::nullopt;
      push_kids_of(resolved);
    }
    return leaves;
  }

 private:
  bool enter(QPDFObjGen og) { return !og.isIndirect() || inner_.insert(og).second; }

  std::optional<page_tree::Node> raw_node(QPDFObjGen og) const {
    const auto it = xref_.find(og);
    if (it == xref_.end() || it->second.getType() != 1) return std::nullopt;
    return page_tree::read_node(bytes_, static_cast<std::size_t>(it->second.getOffset()),
                                {og.getObj(), og.getGen()});
  }

  void push_kids_of(QPDFObjectHandle node) {
    QPDFObjectHandle kids = node.getKey("/Kids");
    for (int i = kids.getArrayNItems() - 1; i >= 0; --i) {
      QPDFObjectHandle kid = kids.getArrayItem(i);
      if (kid.isIndirect()) stack_.push_back({kid.getObjGen(), std::nullopt});
      else stack_.push_back({QPDFObjGen(), kid});
    }
  }

  QPDF& pdf_;
  std::string_view bytes_;
  std::map<QPDFObjGen, QPDFXRefEntry> xref_;
  std::set<QPDFObjGen> inner_;  // the inner nodes entered so far
  std::vector<Pending> stack_;
};

WalkResult walk(std::string_view bytes) {
  WalkResult result;
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  try {
    pdf.processMemoryFile("source", bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    result.failure = e.what();
    return result;
  }
  result.read = true;
  try {
    result.pages = PageWalk(pdf, bytes).count().value_or(0);
  } catch (const std::exception&) {
    result.pages = 0;  // a catalog or page tree that cannot be resolved has no pages
  }
  return result;
}

}  // namespace

}  // namespace lorvix::ocr::pdf_walk

extern "C" [[gnu::visibility("default")]] void lorvix_pdf_page_walk(const char* bytes, std::size_t size,
                                                                    lorvix::ocr::pdf_walk::WalkResult* out) {
  *out = lorvix::ocr::pdf_walk::walk(std::string_view(bytes, size));
}
static_assert(std::is_same_v<decltype(lorvix_pdf_page_walk), lorvix::ocr::pdf_walk::Entry>);
