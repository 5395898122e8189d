// The program's scan backend and the scan report's JSON form.
#include "app/index/scan_backend.hpp"

namespace lorvix::scan_backend {

Backend default_backend() {
  // Every member gets a callable, since calling an empty std::function throws
  // std::bad_function_call; the snapshot hook does nothing and the scope hook reports success.
  return Backend{
      .build_index = [](const fs::path&) -> Result<Built> { return fail("索引模块尚未接入，无法扫描题库"); },
      .trigger_background_snapshot_if_due = [](const fs::path&) {},
      .allow_asset_scope = [](const fs::path&) -> Result<void> { return {}; },
  };
}

namespace {
template <class J>
void write_report(J& j, const ScanReport& r) {
  // Replaces whatever j held, as a string key on an array or number would throw.
  j = J::object();
  j["count"] = r.count;
  j["skipped"] = r.skip.skipped;
  j["duplicateId"] = r.skip.duplicate_id;
  j["invalidUtf8Files"] = r.skip.invalid_utf8_files;
}
}  // namespace

// The assignment order above survives only here; plain nlohmann::json sorts its keys by name.
void to_json(nlohmann::ordered_json& j, const ScanReport& report) { write_report(j, report); }
void to_json(nlohmann::json& j, const ScanReport& report) { write_report(j, report); }

}  // namespace lorvix::scan_backend
