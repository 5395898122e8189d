// A shared library opened when it is first needed rather than at start. A
// library a program links is mapped, with every library it pulls in, before
// main runs; the large ones that only some calls need (the HTTP client, the
// keychain, the PDF reader) are opened here instead, on the first such call.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/result.hpp"

namespace lorvix::os {

struct LoadError {
  std::string library;
  std::string detail;  // the loader's text

  // "cannot load <library>: <detail>".
  std::string text() const;
};

class SharedLibrary {
 public:
  // `name` as the dynamic loader looks it up (a file name such as
  // "libcurl.so.4", or a path). The library stays mapped once opened, even
  // after this handle closes: handles it made, threads it started and types
  // it registered may outlive any one owner.
  static Result<SharedLibrary, LoadError> open(const std::string& name);

  // Sets `slot` to the library's function `symbol`; `F` is its type, as the
  // library's header declares it.
  template <class F>
  Result<void, LoadError> bind(F*& slot, const char* symbol) const {
    void* address = TRY(find(symbol));
    slot = reinterpret_cast<F*>(address);
    return {};
  }

  const std::string& name() const { return name_; }

 private:
  struct Close {
    void operator()(void* handle) const;
  };
  SharedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  Result<void*, LoadError> find(const char* symbol) const;

  std::string name_;
  std::unique_ptr<void, Close> handle_;
};

// A library and the table of the functions its caller uses: what a
// process-wide function-local static holds, so that the first call opens it
// (from any thread) and every later one finds the same answer.
template <class Table>
struct Bound {
  SharedLibrary library;
  Table table;
};

// Opens `name` and fills its table with `resolve(library)`, which answers a
// Result<Table, LoadError>.
template <class Resolve>
auto open_bound(const std::string& name, Resolve&& resolve)
    -> Result<Bound<typename std::invoke_result_t<Resolve&, const SharedLibrary&>::value_type>, LoadError> {
  SharedLibrary library = TRY(SharedLibrary::open(name));
  auto table = TRY(resolve(std::as_const(library)));
  return Bound<decltype(table)>{std::move(library), std::move(table)};
}

}  // namespace lorvix::os
