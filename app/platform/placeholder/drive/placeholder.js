// Shows that the shell's bridge answers, while the real drive page is not built in.
const out = document.getElementById('status');
const bridge = window.__DARSK__;
if (!bridge || typeof bridge.invoke !== 'function') {
  out.textContent = 'not inside the desktop shell';
} else {
  bridge.invoke('drive_status', {}).then(
    (status) => { out.textContent = 'drive_status answered ' + JSON.stringify(status); },
    (error) => { out.textContent = 'drive_status failed: ' + error; });
}
