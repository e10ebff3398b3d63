// The backend paths of calendar, mail and chat integrations: one function per path, answers checked
// with a schema from ./schema (see diagnostics.ts for the pattern).
export {};
