// Name checks, look-up and the fixed rejection texts of the command table.
#include "app/commands/registry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/base/utf8.hpp"

namespace lorvix::commands {

// An AppError is copied first because this method is const. Plain text is repaired when it is not
// UTF-8, since nlohmann's dump throws on such strings by default and the failure itself could then
// not be sent.
json Failure::payload() const {
  if (auto* e = app_error()) return AppError(*e).into();
  const std::string& text = std::get<std::string>(value);
  return json(utf8::is_valid(text) ? text : utf8::to_valid_lossy(text));
}

// An underscore is dropped and raises the next character if that is a lower-case letter:
// `lib_path` gives `libPath`. Leading underscores raise nothing (`_id` gives `id`), and a digit
// uses up the raise, so `page_2x` gives `page2x`.
std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = !out.empty();
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = false;
    out += c;
  }
  return out;
}

namespace read {

std::string found(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    // dump keeps the fraction of a whole number, so 2.0 reads `2.0` and is not mistaken for an
    // integer.
    case json::value_t::number_float: return fmt::format("floating point `{}`", j.dump());
    // dump adds the quotes and escapes; the replace handler keeps it from throwing on bytes that
    // are not UTF-8.
    case json::value_t::string: return fmt::format("string {}", j.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& j, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(j), expected);
}

}  // namespace read

namespace detail {

// Leaf shapes are plain strings, compound ones are objects with a single key naming the kind. A
// reply {"id":"q-1","n":[1,2],"x":null} gives
// {"object":{"id":"string","n":{"array":"number"},"x":"any"}}.
json shape_of_value(const Reply& v) {
  switch (v.type()) {
    case Reply::value_t::null: return "any";  // a member left empty: its kind is not seen
    case Reply::value_t::boolean: return "boolean";
    case Reply::value_t::number_integer:
    case Reply::value_t::number_unsigned:
    case Reply::value_t::number_float: return "number";
    case Reply::value_t::string: return "string";
    case Reply::value_t::binary: return "bytes";
    // Only the first element is looked at; an empty array tells nothing about its elements.
    case Reply::value_t::array: return json{{"array", v.empty() ? json("any") : shape_of_value(v.front())}};
    case Reply::value_t::object: {
      json keys = json::object();
      for (const auto& [key, member] : v.items()) keys[key] = shape_of_value(member);
      return json{{"object", std::move(keys)}};
    }
    default: return "any";
  }
}

namespace {

bool is_kind(const json& shape, std::string_view kind) { return shape.is_object() && shape.contains(kind); }

// Keys are unique within an object, so equal sizes and containment one way prove the sets equal.
bool same_keys(const json& a, const json& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, _] : a.items())
    if (!b.contains(key)) return false;
  return true;
}

// Adds one alternative to a list of them: joined into an object of the
// same keys, else kept when no equal one is there.
void add_alternative(json& alternatives, json shape) {
  for (json& held : alternatives) {
    if (held == shape) return;
    // This is the same test that joined_shape makes for objects, so the call below merges member
    // by member and does not come back here with the same pair.
    if (is_kind(held, "object") && is_kind(shape, "object") && same_keys(held["object"], shape["object"])) {
      held = joined_shape(std::move(held), std::move(shape));
      return;
    }
  }
  alternatives.push_back(std::move(shape));
}

}  // namespace

// Merges what two samples of a value showed. "any" gives way to whatever the other side knows, and
// arrays and objects of equal keys merge inside. Anything else becomes a list: "string" with
// "number" gives {"oneOf":["string","number"]}, and joining "string" to that again changes
// nothing.
json joined_shape(json a, json b) {
  if (a == b || b == "any") return a;
  if (a == "any") return b;
  if (is_kind(a, "array") && is_kind(b, "array"))
    return json{{"array", joined_shape(std::move(a["array"]), std::move(b["array"]))}};
  if (is_kind(a, "object") && is_kind(b, "object") && same_keys(a["object"], b["object"])) {
    json keys = json::object();
    json& theirs = b["object"];
    // same_keys has passed, so indexing `theirs` finds each key; on a missing one operator[] would
    // insert a null.
    for (auto it = a["object"].begin(); it != a["object"].end(); ++it)
      keys[it.key()] = joined_shape(std::move(it.value()), std::move(theirs[it.key()]));
    return json{{"object", std::move(keys)}};
  }
  json alternatives = json::array();
  // A side that is already a oneOf is unpacked first, so these lists do not nest.
  for (json* side : {&a, &b}) {
    if (is_kind(*side, "oneOf"))
      for (json& alt : (*side)["oneOf"]) add_alternative(alternatives, std::move(alt));
    else
      add_alternative(alternatives, std::move(*side));
  }
  // A single remaining alternative is returned bare, so a oneOf built here holds at least two.
  return alternatives.size() == 1 ? std::move(alternatives[0]) : json{{"oneOf", std::move(alternatives)}};
}

// The window thread test recognises a call turned away for its arguments by the leading "invalid
// args", so the wording and that test change together.
std::string bad_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

namespace {

// Walks the whole reply, member names included. Numbers, booleans, null and binary values hold no
// text and pass.
bool valid_texts(const Reply& j) {
  if (j.is_string()) return utf8::is_valid(j.get_ref<const std::string&>());
  if (j.is_object()) {
    for (const auto& [key, value] : j.items())
      if (!utf8::is_valid(key) || !valid_texts(value)) return false;
    return true;
  }
  if (j.is_array()) return std::all_of(j.begin(), j.end(), valid_texts);
  return true;
}

}  // namespace

bool writable(const Reply& reply) { return valid_texts(reply); }

Failure unwritable_reply() {
  // Such text comes from outside: a damaged file, a name in another encoding.
  return Failure{AppError::coded("E-FILE-INVALID-UTF8", "结果里有不是 UTF-8 的文字（读到的文件或名称可能已损坏），无法显示")};
}

// Its opening words, "state not managed", are matched by the window thread test as well.
std::string missing_state(std::string_view param, std::string_view command) {
  return fmt::format("state not managed for parameter `{}` of command `{}`: it was never registered", param,
                     command);
}

// Does not return, and insert relies on that: it has no other exit after a bad name. The precision
// arguments are needed because a string_view need not end in a null character.
void bad_registration(std::string_view name, std::string_view why) {
  // A broken table is a programming error found at start-up, not a run-time failure.
  std::fprintf(stderr, "command table: %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

}  // namespace detail

namespace {

bool valid_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

void Registry::insert(Command c) {
  if (!valid_name(c.name)) detail::bad_registration(c.name, "names are 3 to 32 of a-z, 0-9 and _");
  // Copied before `c` is moved into the table, because both the key and the message for a
  // duplicate still need it.
  std::string name = c.name;
  if (!commands_.emplace(name, std::move(c)).second) detail::bad_registration(name, "registered twice");
}

// The pointer leads into commands_, and dispatch leaves it in a queued task, so the registry must
// outlive the tasks still waiting or running.
const Command* Registry::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

namespace {

// The pool of an asynchronous command, or none when its body runs here: no
// runtime is managed, or this is already a worker, which must not wait for
// another one.
runtime::Runtime* pool_for(const Command& c, const AppHandle& app) {
  if (c.mode != Mode::Async || runtime::Runtime::on_worker_thread()) return nullptr;
  return app.states.find<runtime::Runtime>();
}

Failure shutting_down(std::string_view name) {
  return Failure{fmt::format("command {} was not run: the application is shutting down", name)};
}

}  // namespace

runtime::Runtime& ensure_runtime(StateRegistry& states) {
  if (auto* rt = states.find<runtime::Runtime>()) return *rt;
  states.emplace<runtime::Runtime>();
  return *states.find<runtime::Runtime>();
}

Result<Reply, Failure> Registry::invoke(std::string_view name, const Payload& payload, AppHandle& app) const {
  const Command* c = find(name);
  if (!c) return fail(Failure{fmt::format("Command {} not found", name)});
  auto* pool = pool_for(*c, app);
  if (!pool) return c->run(*c, payload, app);
  // The task borrows payload and app by reference; that holds because get() below keeps this call
  // from returning before the task is done.
  auto done = pool->run_blocking([c, &payload, &app] { return c->run(*c, payload, app); });
  if (!done) return fail(shutting_down(name));
  return done->get();
}

// False means only that the name is unknown, and then `reply` is not called. True says nothing
// about success: failures, a refused task included, go to `reply`. Without a pool it is called on
// this thread before dispatch returns, otherwise usually on a worker.
bool Registry::dispatch(std::string_view name, Payload payload, AppHandle app, ReplyFn reply) const {
  const Command* c = find(name);
  if (!c) return false;
  auto* pool = pool_for(*c, app);
  if (!pool) {
    reply(c->run(*c, payload, app));
    return true;
  }
  // Unlike invoke, this returns before the body has run, so the task must own its arguments. They
  // are shared with this frame because a refused submit still needs the reply function.
  auto task = std::make_shared<std::tuple<Payload, AppHandle, ReplyFn>>(std::move(payload), app, std::move(reply));
  const bool queued = pool->submit([c, task] {
    auto& [body, handle, answer] = *task;
    // A placeholder that either branch below overwrites.
    Result<Reply, Failure> outcome = fail(Failure{std::string()});
    try {
      outcome = c->run(*c, body, handle);
    } catch (const std::exception& e) {
      outcome = fail(Failure{std::string(e.what())});
    }
    answer(std::move(outcome));
  });
  // The refused task never ran, so the reply function is still unused in the tuple and the caller
  // gets its answer here.
  if (!queued) std::get<2>(*task)(fail(shutting_down(name)));
  return true;
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

}  // namespace lorvix::commands
