// Sync status, the three engine actions and the recent activity.
import {
  activityDetail,
  activityLabel,
  activityTime,
  progressText,
  statusBadge,
  statusDetail,
} from '../labels.js';
import { ErrorBanner } from './banner.jsx';
import { SyncBanner } from './sync_banner.jsx';

function ActivityEntry({ item }) {
  return (
    <li class="activity-item">
      <div class="activity-line">
        <span class="activity-text">
          {activityLabel(item.kind)}
          {' — '}
          {activityDetail(item)}
        </span>
        <time class="activity-time">{activityTime(item.receivedAt)}</time>
      </div>
      {item.relPath ? (
        <div class="activity-path mono" title={item.relPath}>
          {item.relPath}
        </div>
      ) : null}
    </li>
  );
}

// "À jour" only while the last cycle synced: one that synced nothing says so.
function syncedBadge(badge, state) {
  const cause = state.syncBanner.shown?.cause;
  if (!cause || cause === 'skipped' || state.status?.state?.state !== 'idle') return badge;
  return { label: 'Synchronisation arrêtée', tone: 'error' };
}

export function StatusScreen({ app, state }) {
  const badge = syncedBadge(statusBadge(state.status), state);
  const paused = state.status?.state?.state === 'paused';
  const { error, busy } = state.statusUi;
  const detail = statusDetail(state.status);
  const running = state.status?.state?.state === 'syncing' ? progressText(state.progress) : null;

  return (
    <div class="screen" data-screen="status">
      <header class="header-row">
        <h1>Velka Drive</h1>
        <button type="button" class="btn btn-secondary" title="Paramètres" onClick={app.openSettings}>
          Paramètres
        </button>
      </header>
      <div class={`badge badge-${badge.tone}`} data-tone={badge.tone}>
        <span class="badge-dot" aria-hidden="true" />
        <span class="badge-label">{badge.label}</span>
      </div>
      {detail ? (
        <p class="hint" data-block="status-detail">
          {detail}
        </p>
      ) : null}
      {running ? (
        <p class="hint" data-block="progress" aria-live="polite">
          {running}
        </p>
      ) : null}
      {state.closeNotice ? (
        <div class="banner banner-info" data-block="close-notice" role="status">
          <span>
            Aucune zone de notification n'est disponible sur ce bureau : fermer cette fenêtre quitte
            Velka Drive et arrête la synchronisation.
          </span>
          <button type="button" class="btn btn-secondary" onClick={app.dismissCloseNotice}>
            Compris
          </button>
        </div>
      ) : null}
      <SyncBanner app={app} state={state} />
      <ErrorBanner text={error} />
      <div class="toolbar">
        <button type="button" class="btn btn-primary" disabled={busy} onClick={app.syncNow}>
          Synchroniser maintenant
        </button>
        <button type="button" class="btn btn-secondary" disabled={busy} onClick={app.togglePause}>
          {paused ? 'Reprendre' : 'Pause'}
        </button>
        <button type="button" class="btn btn-secondary" disabled={busy} onClick={app.openFolder}>
          Ouvrir le dossier
        </button>
      </div>
      <section class="stack-tight">
        <h2 class="section-title">Activité récente</h2>
        {state.activity.length === 0 ? (
          <p class="empty">Aucune activité pour le moment.</p>
        ) : (
          <ul class="activity">
            {state.activity.map((item) => (
              <ActivityEntry key={item.id} item={item} />
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
