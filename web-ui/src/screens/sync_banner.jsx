// The banner of the last cycles (see sync_banner.js), with the two choices for held deletions.
import { SYNC_BANNER_TITLES, syncBannerText } from '../sync_banner.js';

export function SyncBanner({ app, state }) {
  const { shown, hint } = state.syncBanner;
  if (!shown && !hint) return null;
  return (
    <>
      {shown ? (
        <div class="banner banner-warning" role="alert" data-cause={shown.cause}>
          <strong class="banner-title">{SYNC_BANNER_TITLES[shown.cause]}</strong>
          <p class="banner-text">{syncBannerText(shown)}</p>
          {shown.cause === 'deletionsHeld' ? (
            <div class="toolbar">
              <button
                type="button"
                class="btn btn-primary"
                disabled={state.statusUi.busy}
                onClick={() => app.resolveHeldDeletions('keep')}
              >
                Garder les fichiers
              </button>
              <button
                type="button"
                class="btn btn-secondary"
                disabled={state.statusUi.busy}
                onClick={() => app.resolveHeldDeletions('delete')}
              >
                Supprimer
              </button>
            </div>
          ) : null}
        </div>
      ) : null}
      {hint ? (
        <p class="banner banner-info" role="status">
          {hint}
        </p>
      ) : null}
    </>
  );
}
