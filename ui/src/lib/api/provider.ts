// The backend paths of the AI provider, its checks and the local models: one function per path, answers checked
// with a schema from ./schema (see diagnostics.ts for the pattern).
export {};
