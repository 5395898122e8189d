// The interface commands of the AI features: the free prompt, library
// questions with citations, the two figure commands, the usage log and the
// administrators' view of the cloud copy.
#pragma once

namespace lorvix::commands {

class Registry;

void register_ai_feature_commands(Registry& registry);

}  // namespace lorvix::commands
