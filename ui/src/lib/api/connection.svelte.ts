// The page's connection to the backend. There is no way back from
// `connected`: later failures are handled by the screen that made them.
export type ConnectionState = 'connecting' | 'connected' | 'no-backend' | 'offline';
export type BadgeStyle = 'success' | 'info' | 'destructive';

export const CONNECTION_BADGES: Record<ConnectionState, { style: BadgeStyle; text: string }> = {
  connected: { style: 'success', text: 'connected' },
  connecting: { style: 'info', text: 'connecting…' },
  'no-backend': { style: 'destructive', text: 'no backend' },
  offline: { style: 'destructive', text: 'backend offline' },
};

class Connection {
  state = $state<ConnectionState>('connecting');
}

export const connection = new Connection();
