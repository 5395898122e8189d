// The window shell's path service: the application's per-user folders (the
// XDG base folders with the application identifier appended, the same in
// desktop and MCP modes) and the folder of the resources installed with it.
// Tests put folders of their own in by overriding it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/shell/error.hpp"
#include "core/base/result.hpp"

namespace lorvix::shell {

class PathService {
 public:
  explicit PathService(std::string identifier) : identifier_(std::move(identifier)) {}
  virtual ~PathService() = default;

  // <config home>/<identifier>, <data home>/<identifier>, <cache home>/<identifier>;
  // no_home when there is no home folder. Nothing is created.
  virtual Result<std::filesystem::path, Error> app_config_dir() const;
  virtual Result<std::filesystem::path, Error> app_data_dir() const;
  virtual Result<std::filesystem::path, Error> app_cache_dir() const;
  // The folder holding "resources/".
  virtual Result<std::filesystem::path, Error> resource_dir() const;
  // `relative` ("resources/exam-zh") inside the resource folder; bad_path
  // for an absolute path or one with "..".
  virtual Result<std::filesystem::path, Error> resolve_resource(std::string_view relative) const;

  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

}  // namespace lorvix::shell
