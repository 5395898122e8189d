// Toasts at the top centre of the window: success, warning and error
// variants, info and loading toasts, an optional action, dismissal by id.
import { useSyncExternalStore } from "react";
import { translate } from "../texts/catalogue";

export type ToastKind = "success" | "warning" | "error" | "info" | "loading";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: string;
  kind: ToastKind;
  text: string;
  description?: string;
  detail?: string;
  action?: ToastAction;
}

export interface ToastOptions {
  id?: string;
  action?: ToastAction;
  // A second, smaller line under the text.
  description?: string;
  // What went wrong in the words of the library that failed, folded away
  // behind "详情"; opening it keeps the toast.
  detail?: string;
  // Milliseconds; 0 keeps the toast until it is dismissed.
  duration?: number;
}

const DURATION: Record<ToastKind, number> = { success: 3000, info: 3000, warning: 5000, error: 6000, loading: 0 };

let toasts: readonly Toast[] = [];
let next = 0;
const listeners = new Set<() => void>();
const timers = new Map<string, ReturnType<typeof setTimeout>>();

function changed() {
  for (const l of [...listeners]) l();
}

export function dismissToast(id: string): void {
  const t = timers.get(id);
  if (t) clearTimeout(t);
  timers.delete(id);
  const left = toasts.filter((x) => x.id !== id);
  if (left.length !== toasts.length) {
    toasts = left;
    changed();
  }
}

function show(kind: ToastKind, text: string, options: ToastOptions = {}): string {
  const id = options.id ?? `toast-${next++}`;
  const toast: Toast = { id, kind, text, description: options.description, detail: options.detail, action: options.action };
  const at = toasts.findIndex((x) => x.id === id);
  toasts = at >= 0 ? toasts.map((x, i) => (i === at ? toast : x)) : [...toasts, toast];
  const old = timers.get(id);
  if (old) clearTimeout(old);
  const duration = options.duration ?? DURATION[kind];
  if (duration > 0) timers.set(id, setTimeout(() => dismissToast(id), duration));
  changed();
  return id;
}

// A toast being read stays until it is closed.
function keepToast(id: string): void {
  const t = timers.get(id);
  if (t) clearTimeout(t);
  timers.delete(id);
}

export const toast = {
  success: (text: string, o?: ToastOptions) => show("success", text, o),
  warning: (text: string, o?: ToastOptions) => show("warning", text, o),
  error: (text: string, o?: ToastOptions) => show("error", text, o),
  info: (text: string, o?: ToastOptions) => show("info", text, o),
  loading: (text: string, o?: ToastOptions) => show("loading", text, o),
  dismiss: dismissToast,
};

function subscribe(l: () => void) {
  listeners.add(l);
  return () => listeners.delete(l);
}

export function ToastArea() {
  const list = useSyncExternalStore(subscribe, () => toasts);
  return (
    <div className="lr-toasts" aria-live="polite">
      {list.map((t) => (
        <div key={t.id} className={`lr-toast lr-toast-${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
          {t.kind === "loading" && <span className="lr-spinner" aria-hidden />}
          <span className="lr-toast-text">
            {t.text}
            {t.description && <span className="lr-toast-description">{t.description}</span>}
            {t.detail && (
              <details className="lr-toast-detail" onToggle={(e) => e.currentTarget.open && keepToast(t.id)}>
                <summary>{translate("common:action.details")}</summary>
                <span className="lr-toast-description">{t.detail}</span>
              </details>
            )}
          </span>
          {t.action && (
            <button
              type="button"
              className="lr-toast-action"
              onClick={() => {
                dismissToast(t.id);
                t.action?.onClick();
              }}
            >
              {t.action.label}
            </button>
          )}
          <button type="button" className="lr-toast-close" aria-label="×" onClick={() => dismissToast(t.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
