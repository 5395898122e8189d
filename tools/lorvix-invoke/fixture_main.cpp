// lorvix-invoke over the application's table plus a few commands that exist
// only for the process test: state across lines, events, body failures.
#include <unistd.h>

#include <thread>

#include "app/command_table/all.hpp"
#include "tools/lorvix-invoke/invoke.hpp"

namespace {

using namespace lorvix;
using nlohmann::json;

// Lives in the StateRegistry, so the total carries over from line to line and starts at 0 with
// each process.
struct Counter {
  std::uint64_t total = 0;
};

void register_fixture_commands(commands::Registry& reg) {
  // `by` comes from the arguments, the Counter from the managed states: adding 2 and then 3
  // answers 2 and then 5.
  reg.add("counter_add", commands::Mode::Sync, {"by", "counter"},
          [](std::uint32_t by, Counter& c) { return c.total += by; });
  reg.add("emit_progress", commands::Mode::Async, {"steps"}, [](commands::AppHandle& app, std::uint32_t steps) {
    for (std::uint32_t i = 1; i <= steps; ++i) app.emit("import://progress", json{{"step", i}});
    return steps;
  });
  // Raw bytes leave invoke as base64, so the text "hi" is answered as "aGk=".
  reg.add("bytes_of", commands::Mode::Sync, {"text"}, [](std::string text) {
    return commands::RawBytes{std::vector<std::uint8_t>(text.begin(), text.end())};
  });
  reg.add("fail_io", commands::Mode::Sync, {"detail"}, [](std::string detail) -> Result<json, AppError> {
    return fail(AppError::coded("E-FILE-LOCKED", detail));
  });
}

}  // namespace

int main(int argc, char** argv) {
  commands::Registry registry;
  commands::register_all_commands(registry);
  register_fixture_commands(registry);
  commands::StateRegistry states;
  // The counter has to be managed before run starts, as counter_add takes it from these states.
  states.emplace<Counter>();
  return invoke::run(registry, states, argc, argv, STDIN_FILENO, stdout, stderr);
}
