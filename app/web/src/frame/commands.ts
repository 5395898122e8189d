// The one way screens reach the backend: a command by name with one object
// of camelCase arguments, answered with its JSON value (or bytes) or
// rejected with the value the backend failed with, unchanged. Names,
// arguments and replies are those of the command map.
import { track } from "./analytics";
import type { CommandName, ReplyOf } from "./commandMap";
import { analyticsCodeKind } from "./errors";
import { invokeRaw, type CallArgs } from "./invoke";

export { invokeRaw };

export async function callCommand<K extends CommandName>(command: K, ...args: CallArgs<K>): Promise<ReplyOf<K>> {
  const started = performance.now();
  try {
    return await invokeRaw(command, ...args);
  } catch (failure) {
    track("error.occurred", analyticsCodeKind(failure));
    throw failure;
  } finally {
    track("command.invoked", { commandName: command, durationMs: Math.round(performance.now() - started) });
  }
}
