// What each release brings, keyed by the first two parts of its version
// ("3.0" for 3.0.x). Shown once after an update and in Settings → Updates.
export type Demo = 'recognize' | 'suggest' | 'people' | 'transcript' | 'split' | 'reliable';

export interface ReleaseItem {
  kind: 'feature' | 'fix';
  title: string;
  body: string;
  demo: Demo;
}

export interface ReleaseEntry {
  headline: string;
  items: ReleaseItem[];
}

export const KIND_LABEL: Record<ReleaseItem['kind'], string> = { feature: 'New', fix: 'Fixed' };

export const RELEASE_NOTES: Record<string, ReleaseEntry> = {
  '3.0': {
    headline: 'Speakers that follow you across meetings',
    items: [
      {
        kind: 'feature',
        title: 'Name a voice once — recognized everywhere',
        body: 'Give a speaker a name in one transcript and the app recognizes that voice in your other meetings, past and future, so “Speaker 2” becomes the colleague you know.',
        demo: 'recognize',
      },
      {
        kind: 'feature',
        title: 'One-click speaker suggestions',
        body: 'When a voice sounds like someone you have named before, the transcript suggests the name; one click accepts it for the whole session.',
        demo: 'suggest',
      },
      {
        kind: 'feature',
        title: 'A People manager in Settings',
        body: 'See everyone the app knows by voice, rename them, merge two entries that are the same person, or forget a voice for good.',
        demo: 'people',
      },
      {
        kind: 'fix',
        title: 'Cleaner transcripts on quiet audio',
        body: 'Soft-spoken passages and low microphone levels no longer turn into invented words; quiet stretches are left out instead of guessed at.',
        demo: 'transcript',
      },
      {
        kind: 'feature',
        title: 'Split a recording into two',
        body: 'Recorded two meetings back to back? Split the session at the moment the second began and each gets its own transcript and summary.',
        demo: 'split',
      },
      {
        kind: 'fix',
        title: 'Faster and more reliable',
        body: 'The app starts sooner, recovers by itself when a background part stops, and keeps long recordings steady.',
        demo: 'reliable',
      },
    ],
  },
};

/** The entry of a version: the table's entry for its first two dot-separated parts. */
export function releaseEntry(version: string): ReleaseEntry | null {
  const key = version.trim().split('.').slice(0, 2).join('.');
  return Object.hasOwn(RELEASE_NOTES, key) ? RELEASE_NOTES[key] : null;
}
