// Account, sync folder and start-up settings.
import { useState } from 'preact/hooks';
import { ErrorBanner } from './banner.jsx';

const DEFAULT_FOLDER_HINT = 'Dossier par défaut (~/Velka Drive) — jamais modifié depuis cette fenêtre.';
const MOVE_HINT = "Changer ce dossier ne déplace pas les fichiers déjà synchronisés dans l'ancien emplacement.";
const AUTOSTART_HINT = "Pas encore branché à l'OS — ce réglage est un stub sans effet pour l'instant.";

export function SettingsScreen({ app, state }) {
  const [folder, setFolder] = useState(() => state.root);
  const { error, applying, signingOut } = state.settingsUi;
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
      <section class="card" data-card="account">
        <h2 class="card-title">Compte</h2>
        {state.baseUrl ? <p class="mono">{state.baseUrl}</p> : <p>Non connecté</p>}
        <div class="toolbar">
          <button type="button" class="btn btn-secondary" disabled={signingOut} onClick={app.signOut}>
            {signingOut ? 'Déconnexion…' : 'Se déconnecter'}
          </button>
        </div>
      </section>
      <form class="card" data-card="folder" onSubmit={onFolderSubmit}>
        <h2 class="card-title">Dossier de synchronisation</h2>
        <p class="hint">{state.root ? `Dossier actuel : ${state.root}` : DEFAULT_FOLDER_HINT}</p>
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
        {/* Not wired to the system yet: starts unchecked and changes nothing. */}
        <label class="check-row" for="autostart-stub">
          <span>Lancer Velka Drive au démarrage</span>
          <input id="autostart-stub" type="checkbox" />
        </label>
        <p class="hint">{AUTOSTART_HINT}</p>
      </section>
    </div>
  );
}
