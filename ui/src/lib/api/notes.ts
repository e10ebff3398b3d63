// The backend paths of captured notes: one function per path, answers checked
// with a schema from ./schema (see diagnostics.ts for the pattern).
export {};
