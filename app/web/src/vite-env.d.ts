/// <reference types="vite/client" />

interface ImportMetaEnv {
  // Build settings of the interface analytics; both empty: analytics off.
  readonly VITE_LORVIX_ANALYTICS_KEY?: string;
  readonly VITE_LORVIX_ANALYTICS_ENDPOINT?: string;
}
