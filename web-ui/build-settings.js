// Settings of the web build, read from the environment so that CMake can pass them.

// The service's web application: the drive window's default server and the start page's target.
export const DEFAULT_WEB_APP_URL = 'https://app.velka.ai';

export function webAppUrl(env = process.env) {
  const text = (env.DARSK_WEB_APP_URL ?? '').trim() || DEFAULT_WEB_APP_URL;
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new Error(`DARSK_WEB_APP_URL is not a URL: ${text}`);
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') {
    throw new Error(`DARSK_WEB_APP_URL must be an http(s) address: ${text}`);
  }
  return text;
}
