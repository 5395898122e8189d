// The handout record commands' bodies: a plan saved as the record of its
// (given or generated) id, and a rendered handout PDF copied out of the
// library's build folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/base/error.hpp"
#include "core/base/result.hpp"
#include "core/handout_wire.hpp"

namespace lorvix::handout {

namespace fs = std::filesystem;

struct ComposedHandout {
  std::string document_id;
  std::string document_path;  // "handouts/<id>.json"
  std::int64_t updated_at = 0;
};
nlohmann::ordered_json to_json(const ComposedHandout& composed);
void to_json(nlohmann::ordered_json& j, const ComposedHandout& composed);

// "handout-" + the title's slug (or "document"), cut so that the id stays
// within 64 characters, + "-" + the last six base-36 digits of `now`.
std::string generated_document_id(std::string_view title, std::uint64_t now);

// `now` is the record's updatedAt and, for a new record, its createdAt.
Result<ComposedHandout, CodedError> compose_handout_impl(const fs::path& root, HandoutPlanWire plan, std::int64_t now);

// Only a "handout-*.pdf" below the library's .index/build may be copied.
Result<void, CodedError> copy_handout_pdf_impl(const fs::path& root, const fs::path& source, const fs::path& destination);

}  // namespace lorvix::handout
