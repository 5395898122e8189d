// Shows and stores a structured error by its kind.
import { translate } from "../texts/catalogue";
import { errorStore, type Channel } from "./errorStore";
import { errorText, isBlocking, type AppError } from "./errors";
import { toast } from "./toasts";

export function channelOf(error: AppError): Channel | null {
  switch (error.kind) {
    case "command":
    case "external":
      return "diagnostic";
    case "lint":
      return "problem";
    case "backgroundTask":
      return "notification";
    case "fileEvent":
      return isBlocking(error) ? "blocking" : "notification";
    case "panic":
      return "blocking";
    case "unknown":
      return null;
  }
}

export function reportError(error: AppError, retry?: () => void): void {
  const channel = channelOf(error);
  if (channel) errorStore.add(channel, error);
  const text = errorText(error);
  const canRetry =
    (error.kind === "command" && error.context?.retry === true) ||
    (error.kind === "external" && error.retryable === true);
  const action = canRetry && retry ? { label: translate("common:action.retry"), onClick: retry } : undefined;
  if (error.kind === "lint" || error.kind === "backgroundTask") toast.warning(text);
  else toast.error(text, { action });
}
