/*
 * Runs a wasm module directly on libwabt's interpreter. Loading reads the bytes into a module
 * description, binds the text-passing imports to host functions and instantiates the result. A
 * call then stores the input text in the instance's state, runs an export and returns the text the
 * guest left there. Host functions and calls meet in that one state, so an instance serves one
 * call at a time.
 */
#include "bench/plugin_engine/bare_wabt.hpp"

#include "wabt/binary-reader.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace bare_wabt {

namespace wi = wabt::interp;

bool read_and_validate(const std::uint8_t* bytes, std::size_t size) {
  wabt::Features features;
  wabt::Errors errors;
  wi::ModuleDesc desc;
  // No log stream, no debug names, stop at the first error, and treat a bad custom section as a
  // failure; load passes the same four.
  const wabt::ReadBinaryOptions options(features, nullptr, false, true, true);
  return wabt::Succeeded(wi::ReadBinaryInterp("bench.wasm", bytes, size, options, &errors, &desc));
}

struct Instance::Impl {
  // Declared first so that it is destroyed last: the Ptr members below are roots in this store and
  // unregister from it when they go.
  wi::Store store;
  wi::Module::Ptr module;
  wi::Instance::Ptr instance;
  std::vector<wi::HostFunc::Ptr> funcs;
  wi::Memory::Ptr memory;
  std::string input;
  std::string output;
};

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() = default;

std::unique_ptr<Instance> Instance::load(const std::uint8_t* bytes, std::size_t size) {
  auto impl = std::make_unique<Impl>();
  Impl* s = impl.get();
  wabt::Errors errors;
  wi::ModuleDesc desc;
  const wabt::ReadBinaryOptions options(s->store.features(), nullptr, false, true, true);
  if (wabt::Failed(wi::ReadBinaryInterp("bench.wasm", bytes, size, options, &errors, &desc))) return nullptr;
  s->module = wi::Module::New(s->store, desc);
  wi::RefVec imports;
  for (const auto& want : s->module->import_types()) {
    wi::HostFunc::Ptr f;
    if (want.name == "input_len") {
      // The callbacks hold the raw Impl pointer. It stays valid after load returns, because moving
      // the unique_ptr into the Instance does not move the Impl itself.
      f = wi::HostFunc::New(s->store, wi::FuncType({}, {wabt::Type::I32}),
                            [s](wi::Thread&, const wi::Values&, wi::Values& r, wi::Trap::Ptr*) {
                              r[0] = wi::Value::Make(static_cast<wi::u32>(s->input.size()));
                              return wabt::Result::Ok;
                            });
    } else if (want.name == "input_read") {
      f = wi::HostFunc::New(s->store, wi::FuncType({wabt::Type::I32}, {}),
                            [s](wi::Thread&, const wi::Values& p, wi::Values&, wi::Trap::Ptr*) {
                              std::copy(s->input.begin(), s->input.end(), s->memory->UnsafeData() + p[0].Get<wi::u32>());
                              return wabt::Result::Ok;
                            });
    } else if (want.name == "output_set") {
      f = wi::HostFunc::New(s->store, wi::FuncType({wabt::Type::I32, wabt::Type::I32}, {}),
                            [s](wi::Thread&, const wi::Values& p, wi::Values&, wi::Trap::Ptr*) {
                              const auto* data = s->memory->UnsafeData() + p[0].Get<wi::u32>();
                              s->output.assign(reinterpret_cast<const char*>(data), p[1].Get<wi::u32>());
                              return wabt::Result::Ok;
                            });
    } else {
      return nullptr;
    }
    // Instantiate matches imports by position, so exactly one entry is pushed per import type, in
    // the same order.
    imports.push_back(f->self());
    s->funcs.push_back(f);
  }
  wi::Trap::Ptr trap;
  s->instance = wi::Instance::Instantiate(s->store, s->module->self(), imports, &trap);
  if (!s->instance) return nullptr;
  const auto& types = s->module->export_types();
  for (std::size_t i = 0; i < types.size(); ++i)
    if (types[i].type->kind == wabt::ExternalKind::Memory)
      s->memory = s->store.UnsafeGet<wi::Memory>(s->instance->exports()[i]);
  return std::make_unique<Instance>(std::move(impl));
}

std::string Instance::call(const std::string& name, const std::string& input) {
  Impl& s = *impl_;
  s.input = input;
  // The input is the default answer: a guest that never calls output_set gives its input back
  // unchanged. A trap or an unknown export name gives an empty string instead.
  s.output = input;
  const auto& types = s.module->export_types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i].name != name) continue;
    auto f = s.store.UnsafeGet<wi::Func>(s.instance->exports()[i]);
    wi::Values params, results;
    wi::Trap::Ptr trap;
    wi::Thread thread(s.store);
    if (wabt::Failed(f->Call(thread, params, results, &trap))) return {};
    return s.output;
  }
  return {};
}

}  // namespace bare_wabt
