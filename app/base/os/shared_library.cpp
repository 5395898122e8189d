/*
 * Opens libraries and looks up their functions through the dynamic loader, turning each failure
 * into a LoadError with the loader's own words.
 */
#include "app/base/os/shared_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace lorvix::os {

namespace {

// dlerror() clears the message it returns, so one failure can be read once; `otherwise` serves
// when there is none.
std::string loader_text(std::string_view otherwise) {
  const char* text = ::dlerror();
  return text ? std::string(text) : std::string(otherwise);
}

}  // namespace

std::string LoadError::text() const { return fmt::format("cannot load {}: {}", library, detail); }

Result<SharedLibrary, LoadError> SharedLibrary::open(const std::string& name) {
  ::dlerror();
  // RTLD_NODELETE: closing never unmaps it (see the header).
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) return fail(LoadError{name, loader_text("not found")});
  return SharedLibrary(name, handle);
}

// A null address counts as missing. The first dlerror() drops any older message.
Result<void*, LoadError> SharedLibrary::find(const char* symbol) const {
  ::dlerror();
  void* address = ::dlsym(handle_.get(), symbol);
  if (!address) return fail(LoadError{name_, loader_text(fmt::format("{} is missing", symbol))});
  return address;
}

void SharedLibrary::Close::operator()(void* handle) const { ::dlclose(handle); }

}  // namespace lorvix::os
