// The save-file dialog of the window shell as the commands see it: one call
// that shows the dialog, waits for the user and returns the chosen path. The
// window shell registers its implementation as managed state; tests register
// a scripted one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace lorvix::dialog {

struct FileFilter {
  std::string name;                     // "PNG"
  std::vector<std::string> extensions;  // without the dot: "png"
};

struct SaveFileRequest {
  std::optional<std::string> title;                 // none: the dialog's own
  std::optional<std::filesystem::path> start_folder;  // none: the dialog's own
  std::string file_name;                            // proposed name
  std::vector<FileFilter> filters;
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // None when the user cancelled; an error text when the chosen location is
  // not a file-system path. Blocks until the user has answered.
  virtual std::optional<Result<std::filesystem::path>> save_file(const SaveFileRequest& request) = 0;
};

}  // namespace lorvix::dialog
