// What the drive window says about the last cycles beyond the status: a cycle that failed or
// synced nothing on purpose (the engine's `error` events, with their cause), or one that left
// items out (its `skipped:` activities). It stays until a cycle succeeds without skipping.

const SKIPPED_PREFIX = 'skipped: ';
export const SKIPPED_SHOWN = 3;

export const SYNC_BANNER_TITLES = {
  folderMissing: 'Dossier de synchronisation introuvable',
  folderEmpty: 'Dossier de synchronisation vide',
  folderUnknown: 'Dossier de synchronisation remplacé',
  otherAccount: "Dossier d'un autre compte",
  otherEngine: 'Dossier déjà synchronisé ailleurs',
  deletionsHeld: 'Suppressions suspendues',
  skipped: 'Éléments non synchronisés',
  other: 'La dernière synchronisation a échoué',
};

export const PAUSED_SYNC_HINT =
  'La synchronisation est en pause : cliquez sur « Reprendre » pour synchroniser.';
export const OFFLINE_SYNC_HINT =
  'Le serveur ne répond pas : la synchronisation reprendra dès qu’il sera joignable.';

export function initialSyncBanner() {
  return { shown: null, skipped: [], hint: '' };
}

// The banner state after one engine event.
export function nextSyncBanner(banner, payload) {
  if (payload === null || typeof payload !== 'object') return banner;
  switch (payload.type) {
    case 'stateChanged':
      // A new cycle: its own skipped items are gathered afresh; what is shown stays meanwhile.
      return payload.state?.state === 'syncing' ? { ...banner, skipped: [], hint: '' } : banner;
    case 'activity': {
      const detail = typeof payload.detail === 'string' ? payload.detail : '';
      if (!detail.startsWith(SKIPPED_PREFIX)) return banner;
      const item = { relPath: payload.relPath ?? null, reason: detail.slice(SKIPPED_PREFIX.length) };
      return { ...banner, skipped: [...banner.skipped, item] };
    }
    case 'error': {
      const cause = Object.hasOwn(SYNC_BANNER_TITLES, payload.cause) ? payload.cause : 'other';
      return { ...banner, shown: { cause, message: String(payload.message ?? '') } };
    }
    case 'workspaceSynced': {
      const skipped = banner.skipped;
      return {
        ...banner,
        shown: skipped.length > 0 ? { cause: 'skipped', items: skipped } : null,
        skipped: [],
      };
    }
    default:
      return banner;
  }
}

// The text of a shown banner: the engine's own words for a failure, the items for skips.
export function syncBannerText(shown) {
  if (shown.cause !== 'skipped') return shown.message;
  const named = shown.items.filter((item) => item.relPath !== null);
  const count = shown.items.length;
  const lines = named
    .slice(0, SKIPPED_SHOWN)
    .map((item) => `« ${item.relPath} » : ${item.reason}`)
    .join(' ; ');
  const head =
    count === 1 ? "1 élément n'a pas été synchronisé" : `${count} éléments n'ont pas été synchronisés`;
  return lines ? `${head}. ${lines}.` : `${head}.`;
}

// Why "Synchroniser maintenant" does nothing right now, if it does not.
export function syncNowHint(status, banner) {
  const state = status?.state?.state;
  if (state === 'paused') return PAUSED_SYNC_HINT;
  if (state === 'offline') return OFFLINE_SYNC_HINT;
  const cause = banner.shown?.cause;
  if (cause === 'folderMissing' || cause === 'folderEmpty' || cause === 'folderUnknown' ||
      cause === 'otherAccount' || cause === 'otherEngine') {
    return `Rien ne sera synchronisé tant que le dossier n'est pas rétabli. ${banner.shown.message}`;
  }
  return '';
}
