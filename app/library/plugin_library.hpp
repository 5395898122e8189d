// The plugins' way into a library: their host functions read and search
// through the library's index and save through the one save path of the
// application.
#pragma once

#include <memory>

#include "app/plugin/library_access.hpp"

namespace lorvix::plugin_library {

std::shared_ptr<plugin::host::LibraryOpener> index_opener();

}  // namespace lorvix::plugin_library
