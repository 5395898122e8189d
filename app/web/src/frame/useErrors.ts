// The error store in React.
import { useSyncExternalStore } from "react";
import { errorStore } from "./errorStore";

const subscribe = (l: () => void) => errorStore.subscribe(() => l());

export function useErrorEntries() {
  return useSyncExternalStore(subscribe, () => errorStore.current());
}
