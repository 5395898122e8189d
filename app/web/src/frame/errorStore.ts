// Every reported error of this page, newest 1,000, by channel: diagnostic
// (kept, never listed), problem (lint), notification, blocking.
import type { AppError } from "./errors";

export type Channel = "diagnostic" | "problem" | "notification" | "blocking";

export interface ErrorEntry {
  id: string;
  at: number;
  channel: Channel;
  error: AppError;
  read: boolean;
}

export const STORE_LIMIT = 1000;

type Listener = (entries: readonly ErrorEntry[]) => void;

export class ErrorStore {
  private entries: ErrorEntry[] = [];
  private listeners = new Set<Listener>();
  private counter = 0;

  constructor(private readonly now: () => number = Date.now) {}

  current(): readonly ErrorEntry[] {
    return this.entries;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    listener(this.entries);
    return () => this.listeners.delete(listener);
  }

  add(channel: Channel, error: AppError): ErrorEntry {
    const at = this.now();
    const entry: ErrorEntry = { id: `error-${at}-${this.counter++}`, at, channel, error, read: false };
    const next = [...this.entries, entry];
    this.entries = next.length > STORE_LIMIT ? next.slice(next.length - STORE_LIMIT) : next;
    this.changed();
    return entry;
  }

  markRead(ids?: Iterable<string>): void {
    const only = ids ? new Set(ids) : null;
    let changed = false;
    this.entries = this.entries.map((e) => {
      if (e.read || (only && !only.has(e.id))) return e;
      changed = true;
      return { ...e, read: true };
    });
    if (changed) this.changed();
  }

  clear(): void {
    this.entries = [];
    this.changed();
  }

  private changed() {
    for (const l of [...this.listeners]) l(this.entries);
  }
}

export const errorStore = new ErrorStore();
