// Failure texts come from the service and the shell: rendered as text, never as markup.
export function ErrorBanner({ text }) {
  if (!text) return null;
  return (
    <div class="banner banner-error" role="alert">
      {text}
    </div>
  );
}
