// Page counts of OCR sources. The page tree is walked: a reader that trusts
// the tree's /Count would size a job by whatever the file claims. The walk
// counts as qpdf's own page list does, but reads each node straight from the
// file where it plainly can (page_tree) and with qpdf only where it must,
// dropping from qpdf's cache each page it read: a PDF of 100,000 pages is
// counted in a fraction of a second and of its size in memory.
#define POINTERHOLDER_TRANSITION 4

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <exception>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "app/base/os/file.hpp"
#include "app/ocr/page_tree.hpp"
#include "app/ocr/recognize.hpp"
#include "core/base/ascii.hpp"

namespace lorvix::ocr::recognize {

namespace {
error::OcrError failed(std::string detail) { return error::OcrError::of(error::OcrError::Kind::Failed, std::move(detail)); }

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

}  // namespace

bool is_pdf_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return ascii::to_lower(std::string_view(name).substr(dot + 1)) == "pdf";
}

Result<std::uint32_t, error::OcrError> source_page_count_from_bytes(const std::filesystem::path& path,
                                                                    std::string_view bytes) {
  if (!is_pdf_path(path)) return 1;
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  try {
    pdf.processMemoryFile("source", bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    return fail(failed(fmt::format("读取 PDF 原始页数失败：{}", e.what())));
  }
  std::size_t pages = 0;
  try {
    pages = PageWalk(pdf, bytes).count().value_or(0);
  } catch (const std::exception&) {
    pages = 0;  // a catalog or page tree that cannot be resolved has no pages
  }
  if (pages == 0) return fail(failed("PDF 不含可识别页面"));
  return static_cast<std::uint32_t>(std::min<std::size_t>(pages, UINT32_MAX));
}

Result<std::uint32_t, error::OcrError> source_page_count(const std::filesystem::path& path) {
  auto bytes = os::read_regular_file(path);
  if (!bytes) return fail(failed(fmt::format("读取源文件页数失败：{}", bytes.error().message)));
  return source_page_count_from_bytes(path, *bytes);
}

}  // namespace lorvix::ocr::recognize
