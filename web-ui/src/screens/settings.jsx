// Account, sync folder and start-up settings.
import { useState } from 'preact/hooks';
import { ErrorBanner } from './banner.jsx';

const NO_FOLDER_HINT = 'Aucun dossier pour le moment : il est choisi à la connexion.';
const MOVE_HINT = "Changer ce dossier ne déplace pas les fichiers déjà synchronisés dans l'ancien emplacement.";
const AUTOSTART_HINT = "Ce réglage n'est pas encore disponible.";

// The folder the engine syncs (as the shell reports it), else the one chosen on this page.
function currentFolder(state) {
  return state.status?.root || state.root || '';
}

function AccountCard({ app, state }) {
  const { signingOut, confirmingSignOut } = state.settingsUi;
  const folder = currentFolder(state);
  return (
    <section class="card" data-card="account">
      <h2 class="card-title">Compte</h2>
      {state.email ? <p data-field="email">{state.email}</p> : null}
      {state.baseUrl ? <p class="mono">{state.baseUrl}</p> : <p>Non connecté</p>}
      {confirmingSignOut ? (
        <div class="stack-tight" data-block="confirm-sign-out">
          <p class="hint">
            {folder
              ? `Se déconnecter ? La synchronisation s'arrête ; vos fichiers restent dans ${folder}.`
              : "Se déconnecter ? La synchronisation s'arrête ; vos fichiers restent sur cet ordinateur."}
          </p>
          <div class="toolbar">
            <button type="button" class="btn btn-primary" onClick={app.signOut}>
              Se déconnecter
            </button>
            <button type="button" class="btn btn-secondary" onClick={app.keepSignedIn}>
              Annuler
            </button>
          </div>
        </div>
      ) : (
        <div class="toolbar">
          <button type="button" class="btn btn-secondary" disabled={signingOut} onClick={app.askSignOut}>
            {signingOut ? 'Déconnexion…' : 'Se déconnecter'}
          </button>
        </div>
      )}
    </section>
  );
}

export function SettingsScreen({ app, state }) {
  const [folder, setFolder] = useState(() => currentFolder(state));
  const { error, applying } = state.settingsUi;
  const shown = currentFolder(state);
  const onFolderSubmit = (e) => {
    e.preventDefault();
    app.chooseFolder(folder);
  };

  return (
    <div class="screen" data-screen="settings">
      <header class="header-row">
        <h1>Paramètres</h1>
        <button type="button" class="btn btn-secondary" onClick={app.backToStatus}>
          Retour
        </button>
      </header>
      <ErrorBanner text={error} />
      <AccountCard app={app} state={state} />
      <form class="card" data-card="folder" onSubmit={onFolderSubmit}>
        <h2 class="card-title">Dossier de synchronisation</h2>
        <p class="hint" data-field="folder">
          {shown ? `Dossier actuel : ${shown}` : NO_FOLDER_HINT}
        </p>
        <input
          name="folder"
          type="text"
          aria-label="Dossier de synchronisation"
          placeholder="~/Velka Drive"
          value={folder}
          onInput={(e) => setFolder(e.currentTarget.value)}
        />
        <p class="hint">{MOVE_HINT}</p>
        <div class="toolbar">
          <button type="submit" class="btn btn-secondary" disabled={applying || !folder.trim()}>
            {applying ? 'Application…' : 'Changer le dossier'}
          </button>
        </div>
      </form>
      <section class="card" data-card="startup">
        <h2 class="card-title">Démarrage</h2>
        <label class="check-row" for="autostart-stub">
          <span>Lancer Velka Drive au démarrage</span>
          <input id="autostart-stub" type="checkbox" disabled />
        </label>
        <p class="hint">{AUTOSTART_HINT}</p>
      </section>
    </div>
  );
}
