// The plugin manifest ("manifest.json" at the top of a plugin package): what
// a plugin is called, what it offers (a WebAssembly backend, a panel, or
// both) and which permissions it asks for, and its validating reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/plugin/error.hpp"
#include "core/base/json_strict.hpp"
#include "core/base/result.hpp"

namespace lorvix::plugin::manifest {

struct BackendSpec {
  std::string wasm;                // relative path of the module inside the package
  std::vector<std::string> hooks;  // hook points the backend answers, in order
};

struct PanelSpec {
  std::string entry;  // relative path of the panel's entry page
  std::string title;
  std::optional<std::string> icon;
};

struct Manifest {
  std::string id;
  std::string name;
  std::string version;
  std::string min_app_version;
  std::string author;
  std::string description;
  std::optional<BackendSpec> backend;
  std::optional<PanelSpec> panel;
  std::vector<std::string> permissions;
};

// The four permissions a plugin may ask for, in their listing order.
inline constexpr std::string_view kPermissions[] = {"question.read", "question.write", "kv.readwrite", "net.fetch"};

// Parses and validates, stopping at the first fault; every failure is of
// kind manifest.
Result<Manifest, Error> parse_manifest(std::string_view text);

// Non-empty, only "a"-"z", "0"-"9" and "-"; the failure has no code.
Result<void, Error> check_plugin_id(std::string_view id);

// A relative path without a ".." component, NUL or leading "/".
Result<void, Error> validate_rel_path(std::string_view label, std::string_view path);

// The writer: every key always present, in the reader's order; no backend or
// panel, and a panel without icon, are written as null.
void to_json(nlohmann::ordered_json& j, const BackendSpec& b);
void to_json(nlohmann::ordered_json& j, const PanelSpec& p);
void to_json(nlohmann::ordered_json& j, const Manifest& m);
// The manifest as compact JSON text.
std::string write_manifest(const Manifest& m);

Result<void> read_value(const json_strict::Value& v, BackendSpec& out);
Result<void> read_value(const json_strict::Value& v, PanelSpec& out);
Result<void> read_value(const json_strict::Value& v, Manifest& out);

}  // namespace lorvix::plugin::manifest
