// Main window of Marrowick Connect.
//
// Everything on show comes from the state snapshot, the service's chat and
// task endpoints (through `chat_api`) and the events "state", "tasks" and
// "chat". Texts are always set with textContent, styles only by classes and
// the hidden attribute: the page runs under a policy that forbids inline
// script and style.
'use strict';

(() => {
  const MAX_FILE_BYTES = 25 * 1024 * 1024;
  const SHARED_TEXT = "Shared. It's in your Marrowick account under Passwords.";

  const $ = (id) => document.getElementById(id);
  const bridge = window.bridge;

  // Messages tab state: the conversation on show, and whether a new one is
  // being written.
  let openThread = null;
  let composing = false;

  // ---- small helpers --------------------------------------------------------

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const obj = (v) => (isObject(v) ? v : {});
  const list = (v) => (Array.isArray(v) ? v : []);
  // A text the service sent. A value of another type counts as absent and
  // shows as an empty text.
  const str = (v) => (typeof v === 'string' ? v : '');
  const errorText = (e) => {
    if (typeof e === 'string') return e;
    if (e instanceof Error) return e.message;
    return '';
  };

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function button(text, ghost, onClick) {
    const b = el('button', ghost ? 'ghost' : '', text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  function invoke(name, args) {
    if (!bridge || typeof bridge.invoke !== 'function') {
      return Promise.reject('The app bridge is not available');
    }
    try {
      return Promise.resolve(bridge.invoke(name, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Calls whose failure changes nothing on the page.
  function fire(name, args) {
    invoke(name, args).catch(() => {});
  }

  function listen(event, handler) {
    if (!bridge || typeof bridge.listen !== 'function') return Promise.resolve();
    const safe = (payload) => {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    };
    try {
      return Promise.resolve(bridge.listen(event, safe)).catch(() => {});
    } catch (e) {
      return Promise.resolve();
    }
  }

  // The service proxy. A rejection becomes {error: text}, so every caller
  // only has to look for a present `error`.
  async function chatApi(path, body = null) {
    try {
      const r = await invoke('chat_api', { path, body });
      return obj(r);
    } catch (e) {
      return { error: errorText(e) };
    }
  }
  // Only a text marks a failure: `{"error": false}` is an answer without one.
  const failed = (r) => typeof r.error === 'string';

  const dateOf = (secs) =>
    typeof secs === 'number' && Number.isFinite(secs) ? new Date(secs * 1000) : null;
  function localDate(secs) {
    const d = dateOf(secs);
    return d ? d.toLocaleDateString() : '';
  }
  function localDateTime(secs) {
    const d = dateOf(secs);
    return d ? d.toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' }) : '';
  }

  // ---- state snapshot ---------------------------------------------------------

  // The state as this page has it. The shell hands a page only the members that
  // changed since its last state, so a "state" event is merged in; an unchanged
  // member keeps its object, and a section whose objects are the same is not
  // rendered again.
  let current = {};
  let drawn = null;

  function take(members) {
    current = { ...current, ...obj(members) };
    render(current);
  }

  function render(snapshot) {
    const snap = obj(snapshot);
    const paired = snap.paired === true;
    document.querySelector('[data-view="unpaired"]').hidden = paired;
    document.querySelector('[data-view="paired"]').hidden = !paired;
    if (!paired) return;

    $('orgName').textContent = str(snap.org) || 'Connected';
    $('dot').classList.toggle('on', snap.online === true);

    const switches = obj(snap.switches);
    for (const box of document.querySelectorAll('[data-sw]')) {
      box.checked = switches[box.dataset.sw] === true;
    }

    const session = isObject(snap.session) ? snap.session : null;
    $('session').hidden = session === null;
    if (session) {
      let head, reason, label;
      if (session.kind === 'request') {
        head = 'Recording for Marrowick';
        reason = 'Do the task, then press Done.';
        label = 'Done';
      } else {
        head = session.mode === 'drive' ? 'Marrowick is helping' : 'Marrowick is watching';
        reason = str(session.reason);
        label = 'Stop';
      }
      $('sessHead').textContent = head;
      $('sessReason').textContent = reason;
      $('stop').textContent = label;
    }

    const busy = session !== null;
    if (drawn === null || drawn.inbox !== snap.inbox) renderInbox(list(snap.inbox));
    if (drawn === null || drawn.automations !== snap.automations || drawn.busy !== busy) {
      renderAutos(list(snap.automations), busy);
    }
    drawn = { inbox: snap.inbox, automations: snap.automations, busy };
  }

  function inboxHead(item) {
    const title = str(item.title);
    if (isObject(item.tour)) {
      const step = Number.isInteger(item.tour.step) ? item.tour.step : 0;
      const of = Number.isInteger(item.tour.of) ? item.tour.of : 1;
      return `Step ${step + 1} of ${of}: ${title}`;
    }
    if (item.kind === 'request') return `Marrowick asks: ${title}`;
    return title;
  }

  function renderInbox(items) {
    const box = $('inbox');
    // The first five open items; a long inbox is not walked past them.
    const cards = [];
    for (const value of items) {
      if (cards.length === 5) break;
      const item = obj(value);
      if (item.status !== 'done' && item.status !== 'declined') cards.push(inboxCard(item));
    }
    box.replaceChildren(...cards);
  }

  function inboxCard(item) {
    const card = el('div', item.kind === 'notify' ? 'msg' : 'msg req');
    const head = el('b', '', inboxHead(item));
    card.append(head, el('p', '', str(item.body)));

    const id = item.id === undefined ? null : item.id;
    const send = (t) => () => fire('device_msg', { t, id });
    const row = (...buttons) => {
      const r = el('div', 'row');
      r.append(...buttons);
      return r;
    };

    if (item.kind === 'discover') {
      if (item.status === 'started') {
        head.textContent = 'Learning which tools you use';
        card.append(
          el('div', 'small', `Until ${localDate(item.until)}. App names and time only.`),
          button('Stop', true, send('request-done')),
        );
      } else {
        const days = typeof item.days === 'number' && item.days !== 0 ? item.days : 7;
        card.append(
          el(
            'div',
            'small',
            `For ${days} days this computer notes which programs you use and for how long. ` +
              'No screenshots, no window titles, nothing you type. Stop any time.',
          ),
          row(button('Turn on', false, send('request-start')), button('No thanks', true, send('request-decline'))),
        );
      }
    } else if (item.kind === 'request') {
      if (item.status !== 'started') {
        card.append(
          row(button('Start recording', false, send('request-start')), button('Not now', true, send('request-decline'))),
        );
      }
    } else if (item.kind === 'notify' && item.status === 'open') {
      card.append(button('Got it', true, send('read')));
    }
    return card;
  }

  function renderAutos(autos, busy) {
    $('autos').hidden = autos.length === 0;
    const rows = autos.map(obj).map((auto) => {
      const row = el('div', 'auto');
      const text = el('div');
      const schedule = str(auto.schedule);
      const line = str(auto.description) + (schedule ? ` · runs ${schedule}` : '');
      text.append(el('span', '', str(auto.name)), el('span', 'small', line));
      const name = auto.name === undefined ? null : auto.name;
      const run = button('Run', true, () => fire('device_msg', { t: 'run-automation', name }));
      run.disabled = busy;
      row.append(text, run);
      return row;
    });
    $('autoList').replaceChildren(...rows);
  }

  // ---- tasks ------------------------------------------------------------------

  async function loadTasks() {
    const r = await chatApi('/api/device/tasks');
    const tasks = failed(r) ? [] : list(r.tasks).map(obj);
    $('tasks').hidden = tasks.length === 0;
    $('taskList').replaceChildren(...tasks.map(taskRow));
  }

  function taskRow(task) {
    const row = el('div', 'auto');
    const text = el('div');
    const steps = list(task.steps).length;
    const line = [str(task.description), steps > 0 ? `${steps} steps` : '']
      .filter((part) => part !== '')
      .join(' · ');
    text.append(el('span', '', str(task.title)), el('span', 'small', line));
    row.append(text);

    if (task.status === 'open') {
      const start = button('Start', false, async () => {
        start.disabled = true;
        const r = await chatApi(`/api/device/tasks/${str(task.id)}/start`, {});
        if (failed(r)) {
          start.replaceWith(el('span', 'err', errorText(r.error)));
        } else {
          loadTasks();
        }
      });
      row.append(start);
    } else {
      const device = str(obj(task.device).name);
      row.append(el('span', 'small', device ? `In progress on ${device}` : 'In progress'));
    }
    return row;
  }

  // ---- Messages tab -------------------------------------------------------------

  function messagesShown() {
    return !document.querySelector('[data-pane="chat"]').hidden;
  }

  function tab(name) {
    for (const b of document.querySelectorAll('[data-tab]')) {
      b.classList.toggle('on', b.dataset.tab === name);
    }
    for (const pane of document.querySelectorAll('[data-pane]')) {
      pane.hidden = pane.dataset.pane !== name;
    }
    if (name === 'chat') {
      const badge = $('chatCount');
      badge.hidden = true;
      badge.textContent = '0';
      if (openThread !== null) showThread(openThread);
      else showList();
    }
  }

  async function showList() {
    openThread = null;
    composing = false;
    $('chatThread').hidden = true;
    $('chatForm').hidden = true;
    $('chatList').hidden = false;

    const r = await chatApi('/api/device/chat');
    const threads = $('threads');
    if (failed(r)) {
      threads.replaceChildren(el('p', 'err', errorText(r.error)));
      return;
    }
    const items = list(r.threads).map(obj);
    if (items.length === 0) {
      threads.replaceChildren(el('p', 'small muted', 'No conversations yet. Ask us anything.'));
      return;
    }
    threads.replaceChildren(
      ...items.map((t) => {
        const b = el('button', 'thr');
        b.type = 'button';
        const who = t.last_from === 'marrowick' ? `${str(t.persona)}: ` : '';
        b.append(el('b', '', str(t.title)), el('span', 'small', who + str(t.last)));
        b.addEventListener('click', () => showThread(t.id));
        return b;
      }),
    );
  }

  async function showThread(id) {
    openThread = id === undefined ? null : id;
    composing = false;
    const r = await chatApi(`/api/device/chat/${str(id)}`);
    if (failed(r)) {
      showList();
      return;
    }
    $('chatList').hidden = true;
    $('chatThread').hidden = false;
    $('chatForm').hidden = false;
    $('chatNewTitle').hidden = true;
    $('chatTitle').textContent = str(obj(r.thread).title);

    const box = $('chatMsgs');
    box.replaceChildren(
      ...list(r.messages).map(obj).map((m) => {
        const bubble = el('div', m.from === 'client' ? 'b mine' : 'b');
        bubble.append(el('span', 'small', `${str(m.name)} · ${localDateTime(m.at)}`), el('div', '', str(m.body)));
        if (isObject(m.file)) bubble.append(el('span', 'small', `📎 ${str(m.file.name)}`));
        return bubble;
      }),
    );
    box.scrollTop = box.scrollHeight;

    const typing = $('chatTyping');
    const who = typeof r.typing === 'string' ? r.typing : '';
    typing.textContent = who ? `${who} is typing…` : '';
    typing.hidden = who === '';
  }

  function newChat() {
    composing = true;
    $('chatForm').hidden = false;
    $('chatNewTitle').hidden = false;
    $('chatBody').focus();
  }

  async function rename() {
    const current = $('chatTitle').textContent;
    const answer = window.prompt('Name this conversation', current);
    const id = openThread;
    if (typeof answer !== 'string' || answer === '' || id === null) return;
    await chatApi(`/api/device/chat/${str(id)}/rename`, { title: answer });
    showThread(id);
  }

  // Removes a sent text from its field, keeping what was typed after it; a
  // field whose sent part was edited meanwhile is left alone.
  function clearSent(field, sent) {
    if (field.value.startsWith(sent)) field.value = field.value.slice(sent.length);
  }

  // The file's bytes in standard base64, read by the engine itself.
  function readBase64(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => {
        const url = String(reader.result);
        resolve(url.slice(url.indexOf(',') + 1));
      };
      reader.onerror = () => reject(reader.error ? reader.error.message : 'The file could not be read.');
      reader.readAsDataURL(file);
    });
  }

  async function send(event) {
    event.preventDefault();
    const err = $('chatErr');
    err.textContent = '';
    const chosen = $('chatFile').files;
    const f = chosen && chosen.length > 0 ? chosen[0] : null;
    if (f && f.size > MAX_FILE_BYTES) {
      err.textContent = 'Files can be up to 25 MB.';
      return;
    }

    const wasComposing = composing;
    const thread = openThread;
    let file;
    if (f) {
      try {
        file = { name: f.name, mime: f.type || 'application/octet-stream', b64: await readBase64(f) };
      } catch (e) {
        err.textContent = errorText(e);
        return;
      }
    }
    const text = $('chatBody').value;
    const body = wasComposing
      ? { title: $('chatNewTitle').value, body: text }
      : { thread, body: text };
    if (file) body.file = file;

    const r = await chatApi('/api/device/chat', body);
    if (failed(r)) {
      err.textContent = errorText(r.error);
      return;
    }
    // What was typed or picked while the message travelled stays.
    clearSent($('chatBody'), text);
    if (wasComposing) clearSent($('chatNewTitle'), body.title);
    const picked = $('chatFile').files;
    if (f && picked && picked.length > 0 && picked[0] === f) {
      $('chatFile').value = '';
      $('chatFileName').textContent = '';
    }
    composing = false;
    showThread(r.thread);
  }

  function onChat(payload) {
    const entry = obj(payload);
    if (messagesShown()) {
      if (openThread !== null && entry.thread === openThread) showThread(openThread);
      else if (openThread === null && !composing) showList();
      return;
    }
    if (entry.from === 'marrowick') {
      const badge = $('chatCount');
      badge.textContent = String((parseInt(badge.textContent, 10) || 0) + 1);
      badge.hidden = false;
    }
  }

  // ---- handlers -------------------------------------------------------------------

  function attach() {
    $('pair').addEventListener('submit', (e) => {
      e.preventDefault();
      const errLine = $('pairErr');
      errLine.textContent = '';
      invoke('pair', { code: $('code').value }).catch((err) => {
        errLine.textContent = errorText(err);
      });
    });

    for (const box of document.querySelectorAll('[data-sw]')) {
      box.addEventListener('change', () => {
        const switches = {};
        for (const b of document.querySelectorAll('[data-sw]')) switches[b.dataset.sw] = b.checked;
        fire('set_switches', { switches });
      });
    }

    $('stop').addEventListener('click', () => fire('stop', {}));

    $('unpair').addEventListener('click', (e) => {
      e.preventDefault();
      if (window.confirm('Disconnect this computer from Marrowick?')) fire('unpair', {});
    });

    const share = $('shareForm');
    share.addEventListener('submit', (e) => {
      e.preventDefault();
      const f = share.elements;
      const item = {
        label: f.label.value,
        url: f.url.value,
        username: f.username.value,
        password: f.password.value,
        notes: f.notes.value,
        agents: f.agents.checked,
      };
      invoke('share_login', { item }).then(
        () => {
          $('shareMsg').textContent = SHARED_TEXT;
          // Reset only what was shared; a field changed meanwhile keeps its text.
          for (const name of ['label', 'url', 'username', 'password', 'notes']) {
            if (f[name].value === item[name]) f[name].value = '';
          }
          if (f.agents.checked === item.agents) f.agents.checked = true;
        },
        (err) => {
          $('shareMsg').textContent = errorText(err);
        },
      );
    });

    for (const b of document.querySelectorAll('[data-tab]')) {
      b.addEventListener('click', () => tab(b.dataset.tab));
    }

    $('newChat').addEventListener('click', newChat);
    $('chatBack').addEventListener('click', (e) => {
      e.preventDefault();
      showList();
    });
    $('chatTitle').addEventListener('click', rename);

    $('chatFile').addEventListener('change', () => {
      const files = $('chatFile').files;
      $('chatFileName').textContent = files && files.length > 0 ? files[0].name : '';
    });

    $('chatBody').addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        $('chatForm').requestSubmit();
      }
    });
    $('chatForm').addEventListener('submit', send);
  }

  async function load() {
    try {
      current = obj(await invoke('get_state', {}));
      render(current);
    } catch (e) {
      // The next "state" event fills the page in.
    }
    await listen('state', take);
    attach();
    loadTasks();
    listen('tasks', () => loadTasks());
    listen('chat', onChat);
  }

  load();
})();
