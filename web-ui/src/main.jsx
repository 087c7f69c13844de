// Entry of the drive window's page.
import { render } from 'preact';
import { App } from './app.jsx';
import { createBridge } from './bridge.js';
import { createDriveApp } from './state.js';
import './style.css';

const root = document.getElementById('app');
if (!root) throw new Error('#app root element not found');

// The shell is detected once, now: its bridge is installed before any page script runs.
const app = createDriveApp({ bridge: createBridge(window) });
render(<App app={app} />, root);
