// What the status badge and the activity list say, derived from the engine's status and events.

const BADGES = {
  idle: { label: 'À jour', tone: 'muted' },
  syncing: { label: 'Synchronisation…', tone: 'ok' },
  paused: { label: 'En pause', tone: 'warn' },
  offline: { label: 'Hors ligne', tone: 'warn' },
  authRequired: { label: 'Authentification requise', tone: 'error' },
};

// `status` is the page's { state, running } record, or null before the first status arrives
// (which, like a state this page does not know, reads as up to date).
export function statusBadge(status) {
  const state = status?.state;
  if (state?.state === 'error') {
    return { label: `Erreur : ${state.message ?? ''}`, tone: 'error' };
  }
  return Object.hasOwn(BADGES, state?.state) ? BADGES[state.state] : BADGES.idle;
}

const ACTIVITY_LABELS = {
  synced: 'Synchronisé',
  unlinked: 'Retiré du dossier local',
  selected: 'Workspace sélectionné',
  deselected: 'Workspace désélectionné',
};

export function activityLabel(kind) {
  return Object.hasOwn(ACTIVITY_LABELS, kind) ? ACTIVITY_LABELS[kind] : '';
}

// Reception time in local time, in the web view's locale.
export function activityTime(receivedAt, locale = undefined) {
  return new Date(receivedAt).toLocaleTimeString(locale, {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

export function defaultDeviceName(platform) {
  return platform ? `Velka Desktop (${platform})` : 'Velka Desktop';
}
