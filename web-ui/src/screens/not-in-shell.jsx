const EXPLANATION =
  "Cette interface doit être lancée depuis l'application de bureau Velka Drive — elle ne fonctionne pas dans un navigateur classique.";

export function NotInShellScreen() {
  return (
    <div class="notice-center" data-screen="not-in-shell">
      <h1>Velka Drive</h1>
      <p>{EXPLANATION}</p>
    </div>
  );
}
