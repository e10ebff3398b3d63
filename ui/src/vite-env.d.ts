/// <reference types="svelte" />
/// <reference types="vite/client" />

/** True only in the race harness's test build (see lib/api/faults.ts). */
declare const __VELMAR_FAULTS__: boolean;
