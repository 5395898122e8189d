// What a worker of the OCR job benchmarks claims next: the first run of up
// to `group` consecutive pending pages among a job's unresolved pages.
#pragma once

#include <cstdint>
#include <vector>

#include "app/ocr_model/jobs.hpp"

namespace bench_ocr_jobs {

inline std::vector<std::uint32_t> first_pending_run(const std::vector<lorvix::ocr::jobs::OcrJobPage>& open,
                                                    std::size_t group) {
  std::vector<std::uint32_t> pages;
  for (const auto& p : open) {
    if (p.status != lorvix::ocr::jobs::OcrPageStatus::Pending) {
      if (!pages.empty()) break;
      continue;
    }
    if (!pages.empty() && p.page_index != pages.back() + 1) break;
    pages.push_back(p.page_index);
    if (pages.size() == group) break;
  }
  return pages;
}

}  // namespace bench_ocr_jobs
