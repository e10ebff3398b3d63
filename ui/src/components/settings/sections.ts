// The settings screen's sections, in the order of its list: id, title, the
// "Advanced" group, and the component that renders the section. A section
// without a component shows a placeholder until its screen is built.
//
// Adding a section's screen: build it in its area's folder (e.g.
// components/provider/ProviderSection.svelte), import it below under its
// area's comment, and set `component` on its row. Rows are kept one key per
// line so that edits of different rows merge cleanly.
import type { Component } from 'svelte';
import type { SectionId } from '../../lib/stores/settings.svelte';

// settings (this folder)
import DiagnosticsSection from './DiagnosticsSection.svelte';
import ShortcutsSection from './ShortcutsSection.svelte';
import UpdatesSection from './UpdatesSection.svelte';
import BackupSection from './BackupSection.svelte';
import StorageSection from './StorageSection.svelte';
import TriggersSection from './TriggersSection.svelte';
import McpSection from './McpSection.svelte';
import PromptsSection from './PromptsSection.svelte';

// provider, recording, people, tasks, integrations... (their own folders)
import ProviderSection from '../provider/ProviderSection.svelte';
import TasksSection from '../tasks/TasksSection.svelte';
import PeopleSection from '../people/PeopleSection.svelte';
import IntegrationsSection from '../integrations/IntegrationsSection.svelte';

export interface SettingsSection {
  id: SectionId;
  title: string;
  advanced: boolean;
  component?: Component;
}

export const SETTINGS_SECTIONS: ReadonlyArray<SettingsSection> = [
  {
    id: 'provider',
    title: 'AI Provider',
    advanced: false,
    component: ProviderSection,
  },
  {
    id: 'storage',
    title: 'Recording & Storage',
    advanced: false,
    component: StorageSection,
  },
  {
    id: 'people',
    title: 'People',
    advanced: false,
    component: PeopleSection,
  },
  {
    id: 'triggers',
    title: 'Voice Triggers',
    advanced: false,
    component: TriggersSection,
  },
  {
    id: 'shortcuts',
    title: 'Keyboard Shortcuts',
    advanced: false,
    component: ShortcutsSection,
  },
  {
    id: 'tasks',
    title: 'Tasks',
    advanced: false,
    component: TasksSection,
  },
  {
    id: 'mcp',
    title: 'MCP Tools',
    advanced: false,
    component: McpSection,
  },
  {
    id: 'integrations',
    title: 'Integrations',
    advanced: false,
    component: IntegrationsSection,
  },
  {
    id: 'updates',
    title: 'Updates',
    advanced: false,
    component: UpdatesSection,
  },
  {
    id: 'backup',
    title: 'Session backup',
    advanced: true,
    component: BackupSection,
  },
  {
    id: 'prompts',
    title: 'AI Prompts',
    advanced: true,
    component: PromptsSection,
  },
  {
    id: 'diagnostics',
    title: 'Logs & Diagnostics',
    advanced: true,
    component: DiagnosticsSection,
  },
];

export function sectionOf(id: SectionId): SettingsSection | undefined {
  return SETTINGS_SECTIONS.find((s) => s.id === id);
}
