// What the Connections view hands its cards, its detail and its setup pages: the records it has
// read, the application's own actions, and the calls that change connections.
import type { ConnectionRecord, Instance, RootState } from "./connections";

export interface RootActions {
  syncNow(): void;
  resetStore(): Promise<void>;
  connectMessages(): Promise<void>;
  connectGmail(address: string): Promise<void>;
  connectWhatsApp(): void;
  relinkWhatsApp(): void;
  unlinkWhatsApp(): void;
}

// What the cards, the detail and the setup pages get from the view.
export interface ConnectionsContext {
  // What the texts that describe this machine call it, as the back end answered.
  machine: string;
  connections: ConnectionRecord[];
  live: ConnectionRecord[];
  instances: Instance[];
  labels: Record<string, string>;
  root: RootState;
  rootActions: RootActions;
  toast(text: string): void;
  reload(): Promise<void>;
  declare(platform: string, workspaceHint?: string): Promise<void>;
  fetchPlatform(platform: string): Promise<void>;
  fetchProfile(profileId: string, platforms: string[]): Promise<void>;
  removeConnection(id: string): Promise<boolean>;
}
