// Root of the drive window: follows the store and shows the current screen.
import { useEffect, useState } from 'preact/hooks';
import { BootScreen } from './screens/boot.jsx';
import { LoginScreen } from './screens/login.jsx';
import { NotInShellScreen } from './screens/not-in-shell.jsx';
import { SettingsScreen } from './screens/settings.jsx';
import { StatusScreen } from './screens/status.jsx';

function useStoreState(store) {
  const [state, setState] = useState(store.get);
  useEffect(() => {
    const unsubscribe = store.subscribe(setState);
    setState(store.get()); // an update between the first render and this subscription
    return unsubscribe;
  }, [store]);
  return state;
}

const SCREENS = {
  boot: BootScreen,
  'not-in-shell': NotInShellScreen,
  login: LoginScreen,
  status: StatusScreen,
  settings: SettingsScreen,
};

export function App({ app }) {
  const state = useStoreState(app.store);
  useEffect(() => app.start(), [app]);
  const Screen = SCREENS[state.screen] ?? BootScreen;
  return (
    <main>
      <Screen app={app} state={state} />
    </main>
  );
}
