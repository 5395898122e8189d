// The scripts the window shell puts into its pages, as texts: the page
// bridge (transport-free), its transport over the script message handler,
// the link handling of the URL opener, and the report of the input a page
// has taken (its handler named in the script: "lorvixInputTaken"). A test host that carries calls
// another way installs the same bridge with bridge_core().
#pragma once

#include <string>
#include <string_view>

namespace lorvix::shell::page {

// A function expression: (transport, metadata, full) => installs the bridge.
std::string_view bridge_core();
std::string_view webkit_transport();
std::string_view link_opener();
std::string_view input_taken();

struct TransportValues {
  std::string key;     // the window's invoke key
  std::string origin;  // the only origin whose top frame gets the bridge
  std::string label;   // the window's label
  bool full = true;    // false: emit and metadata only
};

// The document-start script of one window: transport and bridge, then the
// opener's link handling when the bridge is full.
std::string window_script(const TransportValues& values);

}  // namespace lorvix::shell::page
