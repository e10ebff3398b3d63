// The backend paths of sessions, transcripts, the player and the trash: one function per path, answers checked
// with a schema from ./schema (see diagnostics.ts for the pattern).
export {};
