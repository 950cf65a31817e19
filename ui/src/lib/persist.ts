// The storage rules every persisted store of the interface follows: one local-storage key per
// store holding {"state": ..., "version": n}; read synchronously when the store is created;
// corrupt text leaves the defaults (and the text) alone; without storage the store lives in
// memory. Used with zustand's `persist`.

import type { PersistOptions, PersistStorage, StorageValue } from "zustand/middleware";

function localStorageOrNull(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

/** A storage that never throws: unreadable or unparsable values read as absent, failed writes are dropped. */
export function safeJsonStorage<S>(): PersistStorage<S> {
  return {
    getItem(name) {
      let text: string | null;
      try {
        text = localStorageOrNull()?.getItem(name) ?? null;
      } catch {
        return null;
      }
      if (text === null) return null;
      try {
        const parsed: unknown = JSON.parse(text);
        return parsed !== null && typeof parsed === "object" ? (parsed as StorageValue<S>) : null;
      } catch {
        return null;
      }
    },
    setItem(name, value) {
      try {
        localStorageOrNull()?.setItem(name, JSON.stringify(value));
      } catch {
        // Storage full or refused: the store goes on in memory.
      }
    },
    removeItem(name) {
      try {
        localStorageOrNull()?.removeItem(name);
      } catch {
        // nothing to do
      }
    },
  };
}

export interface StoreRecord<S, P> {
  name: string;
  version: number;
  /** The persisted part, members in the order the state holds them. */
  partialize: (state: S) => P;
  /** The stored (or migrated) state over the current one. */
  merge: (persisted: unknown, current: S) => S;
  /** What an older (or newer) stored version becomes. */
  migrate: (persisted: unknown, version: number) => unknown;
}

export function persistOptions<S, P>(record: StoreRecord<S, P>): PersistOptions<S, P> {
  return {
    name: record.name,
    version: record.version,
    storage: safeJsonStorage<P>(),
    partialize: record.partialize,
    merge: (persisted, current) => record.merge(persisted, current),
    migrate: (persisted, version) => record.migrate(persisted, version) as P,
  };
}

/** Reads a bare text key; null when absent or when storage cannot be reached. */
export function readRaw(key: string): string | null {
  try {
    return localStorageOrNull()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes a bare text key; throws what storage throws, so the caller decides. */
export function writeRaw(key: string, value: string): void {
  const storage = localStorageOrNull();
  if (!storage) throw new Error("Local storage is unavailable");
  storage.setItem(key, value);
}
