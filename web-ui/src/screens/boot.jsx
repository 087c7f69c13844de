export function BootScreen() {
  return (
    <div class="notice-center" data-screen="boot">
      <p>Chargement…</p>
    </div>
  );
}
