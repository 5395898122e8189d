// A command of the map sent over the bridge as it is, without analytics: the
// analytics, crash-report and log-export commands and the frequent rendering
// helpers use it; everything else goes through callCommand.
import { bridge } from "./bridge";
import type { ArgsOf, CommandName, ReplyOf } from "./commandMap";

// A command without required arguments may be called without them.
export type CallArgs<K extends CommandName> = Record<string, never> extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

export function invokeRaw<K extends CommandName>(command: K, ...args: CallArgs<K>): Promise<ReplyOf<K>> {
  try {
    return bridge().invoke(command, args[0] ?? {}) as Promise<ReplyOf<K>>;
  } catch (e) {
    return Promise.reject(e);
  }
}
