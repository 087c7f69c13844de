// Sign-in: the browser route first, the password route behind a disclosure.
import { useEffect, useState } from 'preact/hooks';
import { defaultDeviceName } from '../labels.js';
import { DEFAULT_SERVER_URL } from '../state.js';
import { ErrorBanner } from './banner.jsx';

const SUBTITLE = 'Connectez-vous pour synchroniser votre Velka Drive sur cet ordinateur.';
const WAITING =
  "En attente d'autorisation dans votre navigateur… Approuvez cet appareil dans l'onglet qui vient de s'ouvrir, puis revenez ici.";
const NO_BROWSER =
  "Aucun navigateur n'a pu être ouvert. Ouvrez ce lien dans votre navigateur, approuvez cet appareil, puis revenez ici :";
const FOLDER_HINT =
  "C'est le dossier local où vos fichiers seront synchronisés. Laissez vide pour utiliser le dossier par défaut (~/Velka Drive).";
const BROWSER_HINT =
  "Vous serez redirigé vers votre navigateur pour vous connecter en toute sécurité — votre mot de passe n'est jamais saisi dans l'application.";

// The authorize link, selectable, with a copy button: the way to finish without a browser the
// system knows. The clipboard API may be missing on the shell's own scheme; the selection and the
// older copy command are the fallback.
function AuthorizeLink({ url }) {
  const [copied, setCopied] = useState('');
  const onCopy = async (e) => {
    const input = e.currentTarget.parentElement.querySelector('input');
    input?.select();
    try {
      if (globalThis.navigator?.clipboard?.writeText) {
        await globalThis.navigator.clipboard.writeText(url);
      } else if (!document.execCommand?.('copy')) {
        throw new Error('copy refused');
      }
      setCopied('Lien copié.');
    } catch {
      setCopied('Copie impossible : sélectionnez le lien et copiez-le.');
    }
  };
  return (
    <div class="stack-tight" data-block="authorize-link">
      <div class="toolbar">
        <input
          name="authorize-url"
          type="text"
          class="mono"
          readOnly
          aria-label="Lien d'autorisation"
          value={url}
          onFocus={(e) => e.currentTarget.select()}
        />
        <button type="button" class="btn btn-secondary" onClick={onCopy}>
          Copier le lien
        </button>
      </div>
      {copied ? <p class="hint">{copied}</p> : null}
    </div>
  );
}

function useAuthComplete(app) {
  useEffect(() => {
    let stopped = false;
    let end = null;
    app.bridge.listen('drive://auth-complete', app.handleAuthComplete).then(
      (unlisten) => {
        if (stopped) unlisten();
        else end = unlisten;
      },
      () => {},
    );
    return () => {
      stopped = true;
      end?.();
    };
  }, [app]);
}

export function LoginScreen({ app, state }) {
  const [server, setServer] = useState(() => state.baseUrl || DEFAULT_SERVER_URL);
  const [device, setDevice] = useState(() => defaultDeviceName(globalThis.navigator?.platform));
  const [folder, setFolder] = useState(() => state.root);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  useAuthComplete(app);

  const { error, busy, pending } = state.login;
  const form = { server, device, folder, email, password };
  const onPasswordSubmit = (e) => {
    e.preventDefault();
    app.passwordSignIn(form);
  };

  return (
    <div class="screen" data-screen="login">
      <header class="intro">
        <h1>Velka Drive</h1>
        <p class="subtitle">{SUBTITLE}</p>
      </header>
      <ErrorBanner text={state.notice} />
      <ErrorBanner text={error} />
      {pending ? (
        <div class="stack" data-block="waiting">
          {pending.opened === false ? (
            <>
              <p class="subtitle">{NO_BROWSER}</p>
              <AuthorizeLink url={pending.authorizeUrl} />
            </>
          ) : (
            <p class="subtitle">{WAITING}</p>
          )}
          <div class="toolbar">
            <button type="button" class="btn btn-secondary" onClick={app.cancelBrowserSignIn}>
              Annuler
            </button>
          </div>
        </div>
      ) : (
        <div class="stack" data-block="sign-in">
          <label class="field">
            <span class="label">URL du serveur</span>
            <input
              name="server"
              type="url"
              placeholder={DEFAULT_SERVER_URL}
              value={server}
              onInput={(e) => setServer(e.currentTarget.value)}
            />
          </label>
          <label class="field">
            <span class="label">Nom de l'appareil</span>
            <input
              name="device"
              type="text"
              value={device}
              onInput={(e) => setDevice(e.currentTarget.value)}
            />
          </label>
          <fieldset class="group">
            <legend>Dossier de synchronisation</legend>
            <input
              name="folder"
              type="text"
              aria-label="Dossier de synchronisation"
              placeholder="~/Velka Drive (par défaut)"
              value={folder}
              onInput={(e) => setFolder(e.currentTarget.value)}
            />
            <p class="hint">{FOLDER_HINT}</p>
          </fieldset>
          <button
            type="button"
            class="btn btn-primary"
            disabled={Boolean(busy)}
            onClick={() => app.browserSignIn(form)}
          >
            {busy === 'browser' ? 'Ouverture du navigateur…' : 'Se connecter via le navigateur'}
          </button>
          {busy === 'browser' ? (
            <button type="button" class="btn btn-secondary" onClick={app.cancelSignIn}>
              Annuler
            </button>
          ) : null}
          <p class="hint">{BROWSER_HINT}</p>
          <details class="advanced">
            <summary>Connexion par mot de passe (avancé)</summary>
            <form class="stack" noValidate onSubmit={onPasswordSubmit}>
              <label class="field">
                <span class="label">Email</span>
                <input
                  name="email"
                  type="email"
                  autocomplete="username"
                  value={email}
                  onInput={(e) => setEmail(e.currentTarget.value)}
                />
              </label>
              <label class="field">
                <span class="label">Mot de passe</span>
                <input
                  name="password"
                  type="password"
                  autocomplete="current-password"
                  value={password}
                  onInput={(e) => setPassword(e.currentTarget.value)}
                />
              </label>
              <div class="toolbar">
                <button type="submit" class="btn btn-secondary" disabled={Boolean(busy)}>
                  {busy === 'password' ? 'Connexion…' : 'Se connecter par mot de passe'}
                </button>
                {busy === 'password' ? (
                  <button type="button" class="btn btn-secondary" onClick={app.cancelSignIn}>
                    Annuler
                  </button>
                ) : null}
              </div>
            </form>
          </details>
        </div>
      )}
    </div>
  );
}
