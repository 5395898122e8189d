// The OCR peers of the UI test host: the MinerU and Mathpix fakes, started,
// scripted and read back on a test's request. A MinerU fake started with
// "saas" answers at the built-in provider's origin, a Mathpix fake with
// "api" at Mathpix's; otherwise a custom provider points at their "base".
//
//   POST ocr/mineru/start   {saas?, pollMs?, deadlineMs?, requestLimitSecs?} → {base, filesBase, loopbackBase, filesLoopbackBase, key}
//   POST ocr/mineru/script  {states?, errMsg?, omitZipUrl?, filesOrigin?, uploadUrl?, zipUrl?, key?,
//                            archive?: {layout: "flat"|"paged"|"none", pages, markdown?, images: [{name, base64}], oversize?}}
//   POST ocr/mineru/canned  {step: "batch"|"upload"|"poll"|"archive", status?, body?, headers?, delayMs?, drop?}
//   GET  ocr/mineru/requests → {batch, upload, poll, archive: [{method, target, headers, body | bodyLength}]}
//   POST ocr/mathpix/start  {api?} → {base, loopbackBase, key}
//   POST ocr/mathpix/script {pages: [{text?, latex_simplified?, error?, rawBody?, status?}], appId?, appKey?}
//   GET  ocr/mathpix/calls  → {calls: [{mediaType, width, height}], requests}
//   POST ocr/mineru/stop, ocr/mathpix/stop
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/ui-test-host/ai_fakes.hpp"

namespace lorvix::ui_test_host {

class OcrFakes {
 public:
  OcrFakes();
  ~OcrFakes();
  OcrFakes(const OcrFakes&) = delete;
  OcrFakes& operator=(const OcrFakes&) = delete;

  // The test endpoint `what` under "ocr/mineru/" or "ocr/mathpix/".
  bool handles(std::string_view what) const;
  FakeReply handle(std::string_view method, std::string_view what, const nlohmann::json& body);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lorvix::ui_test_host
