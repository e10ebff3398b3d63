// The backend paths of the digest and the briefing: one function per path, answers checked
// with a schema from ./schema (see diagnostics.ts for the pattern).
export {};
