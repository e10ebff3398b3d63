// What the live transcript benchmark bundles: the pane's model and its view.
export { LiveLines } from '../../ui/src/lib/liveLines';
export { LiveTranscriptView } from '../../ui/src/lib/liveTranscriptView';
