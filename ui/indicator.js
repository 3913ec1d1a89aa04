// Session indicator. It only fills in its texts from the state snapshot and
// calls `stop`; the native side shows, places and hides its window.
'use strict';

(() => {
  const bridge = window.bridge;
  const $ = (id) => document.getElementById(id);

  function invoke(name, args) {
    if (!bridge || typeof bridge.invoke !== 'function') return Promise.reject('no bridge');
    try {
      return Promise.resolve(bridge.invoke(name, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function show(snapshot) {
    const snap = snapshot !== null && typeof snapshot === 'object' ? snapshot : {};
    const s = snap.session;
    // Without a session the window is hidden; the texts stay as they were.
    if (s === null || typeof s !== 'object' || Array.isArray(s)) return;
    let head, line, label;
    if (s.kind === 'request') {
      head = 'Recording for Marrowick';
      line = "Press Done when you've finished";
      label = 'Done';
    } else {
      head = s.mode === 'drive' ? 'Marrowick is helping' : 'Marrowick is watching';
      line = typeof s.reason === 'string' ? s.reason : '';
      label = 'Stop';
    }
    $('h').textContent = head;
    $('r').textContent = line;
    $('stop').textContent = label;
  }

  $('stop').addEventListener('click', () => {
    invoke('stop', {}).catch(() => {});
  });

  invoke('get_state', {}).then(show, () => {});
  if (bridge && typeof bridge.listen === 'function') {
    try {
      Promise.resolve(bridge.listen('state', (payload) => show(payload))).catch(() => {});
    } catch (e) {
      // No events: the texts stay as they are.
    }
  }
})();
