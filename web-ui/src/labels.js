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

// A time of day within a French sentence: HH:MM, in local time.
function clockTime(ms, locale = 'fr-FR') {
  return new Date(ms).toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
}

// What the badge cannot say: why the drive is offline and when it tries again. Null otherwise.
export function statusDetail(status, locale = 'fr-FR') {
  const state = status?.state;
  if (state?.state !== 'offline') return null;
  const reason =
    typeof state.reason === 'string' && state.reason
      ? `Le serveur ne répond pas ou est indisponible (${state.reason}).`
      : 'Le serveur ne répond pas ou est indisponible.';
  const retry = Number.isFinite(state.retryAt)
    ? ` Nouvel essai au plus tard à ${clockTime(state.retryAt, locale)}.`
    : '';
  return reason + retry;
}

const ACTIVITY_LABELS = {
  synced: 'Synchronisé',
  summary: 'Synchronisé',
  unlinked: 'Retiré du dossier local',
  selected: 'Workspace sélectionné',
  deselected: 'Workspace désélectionné',
};

export function activityLabel(kind) {
  return Object.hasOwn(ACTIVITY_LABELS, kind) ? ACTIVITY_LABELS[kind] : '';
}

const SUMMARY_WORDS = [
  ['uploaded', 'envoyé', 'envoyés'],
  ['downloaded', 'reçu', 'reçus'],
  ['moved', 'déplacé', 'déplacés'],
  ['deleted', 'supprimé', 'supprimés'],
  ['conflicts', 'en conflit', 'en conflit'],
  ['skipped', 'ignoré', 'ignorés'],
];

// "3 fichiers envoyés, 1 reçu, 2 en conflit": the counters that are not zero, the noun once.
export function summaryText(counts) {
  const parts = [];
  for (const [key, one, many] of SUMMARY_WORDS) {
    const n = counts?.[key] ?? 0;
    if (n <= 0) continue;
    const noun = parts.length === 0 ? (n > 1 ? ' fichiers' : ' fichier') : '';
    parts.push(`${formatCount(n)}${noun} ${n > 1 ? many : one}`);
  }
  return parts.join(', ');
}

// An engine activity's own detail; the reason of a skip is the engine's text.
export function activityDetail(item) {
  if (item.kind === 'summary') return summaryText(item.counts);
  const detail = item.detail ?? '';
  const more = /^skipped: (\d+) more items$/.exec(detail);
  if (more) return `${formatCount(Number(more[1]))} autres éléments ignorés`;
  return detail.startsWith('skipped: ') ? `ignoré : ${detail.slice('skipped: '.length)}` : detail;
}

export function formatCount(n, locale = 'fr-FR') {
  return Number(n).toLocaleString(locale);
}

const BYTE_UNITS = ['o', 'Ko', 'Mo', 'Go', 'To'];

export function formatBytes(n, locale = 'fr-FR') {
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${value.toLocaleString(locale, { maximumFractionDigits: digits })} ${BYTE_UNITS[unit]}`;
}

// The running count of a cycle's transfers, or null when there is nothing to count.
export function progressText(progress) {
  if (!progress || progress.total <= 0) return null;
  const files = progress.total > 1 ? 'fichiers' : 'fichier';
  let text = `Transfert en cours : ${formatCount(progress.done)} sur ${formatCount(progress.total)} ${files}`;
  if (progress.relPath && progress.fileBytes > 0) {
    text += ` — ${progress.relPath} : ${formatBytes(progress.fileBytesDone)} sur ${formatBytes(progress.fileBytes)}`;
  }
  return text;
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
