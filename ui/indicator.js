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

  // The dot's pulse, in PULSE_STEPS steps of its period (styles in indicator.css),
  // counted from the session's start; step 0 (opacity 1) is the dot at rest.
  const PULSE_PERIOD = 2000;
  const PULSE_STEPS = 6;
  const STEP_MS = PULSE_PERIOD / PULSE_STEPS;
  const dot = document.querySelector('.d');
  let pulseStart = null;
  let pulseTimer = null;

  function pulseStep() {
    const t = (performance.now() - pulseStart) % PULSE_PERIOD;
    // Each step is centred on its point of the period, so 0 and half-way are exact.
    const step = Math.floor(t / STEP_MS + 0.5);
    dot.dataset.step = String(step % PULSE_STEPS);
    // Timers run in whole milliseconds: wake just past the next step's start, never
    // before it, or the same step would be set again.
    pulseTimer = setTimeout(pulseStep, Math.ceil((step + 0.5) * STEP_MS - t) + 1);
  }

  function pulse(on) {
    if (on === (pulseTimer !== null)) return;
    if (on) {
      pulseStart = performance.now();
      pulseStep();
    } else {
      clearTimeout(pulseTimer);
      pulseTimer = null;
      dot.dataset.step = '0';
    }
  }

  function show(snapshot) {
    const snap = snapshot !== null && typeof snapshot === 'object' ? snapshot : {};
    const s = snap.session;
    // Without a session the window is hidden; the texts stay as they were.
    if (s === null || typeof s !== 'object' || Array.isArray(s)) {
      // A payload that is no snapshot at all says nothing about the session.
      if (snap === snapshot) pulse(false);
      return;
    }
    pulse(true);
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
