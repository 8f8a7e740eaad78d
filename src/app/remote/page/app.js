// The control page: the wall from GET /api/v1/wall, kept current over the events WebSocket, each
// tile's snapshot refreshed every second, the flows to drag or pick onto a tile, layout buttons.
'use strict';

const state = { wall: null, flows: [], picked: null };
const wallEl = document.getElementById('wall');
const flowsEl = document.getElementById('flows');
const statusEl = document.getElementById('status');
const tokenEl = document.getElementById('token');

// The token may come in the address's fragment (never sent to the server) or be typed in.
const fromHash = new URLSearchParams(location.hash.slice(1)).get('token');
tokenEl.value = fromHash || sessionStorage.getItem('gridlumeToken') || '';
tokenEl.addEventListener('change', () => sessionStorage.setItem('gridlumeToken', tokenEl.value));

async function write(method, path, body) {
  const response = await fetch(path, {
    method,
    headers: { 'Content-Type': 'application/json', 'Authorization': 'Bearer ' + tokenEl.value },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) {
    const error = await response.json().catch(() => ({ error: response.statusText }));
    statusEl.textContent = method + ' ' + path + ': ' + error.error;
  }
  return response.ok;
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function tileClasses(slot) {
  const classes = ['tile'];
  if (slot.alarms.length > 0) classes.push('alarmed');
  else if (slot.state === 'live') classes.push('live');
  for (const side of ['left', 'right', 'text']) {
    const colour = slot.tally[side];
    if (colour === 'red' || colour === 'green') { classes.push('tally-' + colour); break; }
  }
  return classes.join(' ');
}

function captionText(slot) {
  const name = slot.label || slot.tally.label || (slot.flow ? slot.flow : slot.kind);
  return slot.slot + '  ' + name + '  ' + slot.state;
}

function assign(slotNumber, flow) {
  return write('PUT', '/api/v1/slots/' + slotNumber,
    { kind: 'mxlsdk', domain: flow.domain, flowId: flow.id, label: flow.name || '' });
}

function renderWall() {
  const wall = state.wall;
  if (!wall) return;
  wallEl.style.gridTemplateColumns = 'repeat(' + wall.layout.cols + ', 1fr)';
  while (wallEl.children.length > wall.slots.length) wallEl.lastChild.remove();
  wall.slots.forEach((slot, i) => {
    let tile = wallEl.children[i];
    if (!tile) {
      tile = el('div', 'tile');
      tile.dataset.slot = String(i + 1);
      const img = el('img');
      img.alt = '';
      img.addEventListener('error', () => { img.style.visibility = 'hidden'; });
      img.addEventListener('load', () => { img.style.visibility = 'visible'; });
      tile.append(img, el('div', 'caption'));
      tile.addEventListener('click', () => {
        if (state.picked) assign(tile.dataset.slot, state.picked);
      });
      tile.addEventListener('dragover', (e) => { e.preventDefault(); tile.classList.add('drop'); });
      tile.addEventListener('dragleave', () => tile.classList.remove('drop'));
      tile.addEventListener('drop', (e) => {
        e.preventDefault();
        tile.classList.remove('drop');
        const flow = state.flows[Number(e.dataTransfer.getData('text/plain'))];
        if (flow) assign(tile.dataset.slot, flow);
      });
      wallEl.append(tile);
    }
    tile.className = tileClasses(slot);
    // Each tile on its cells; an inset comes later in the list, so it lies over the tiles it covers.
    const cells = (wall.layout.tiles || [])[i];
    tile.style.gridColumn = cells ? (cells.col + 1) + ' / span ' + cells.cols : '';
    tile.style.gridRow = cells ? (cells.row + 1) + ' / span ' + cells.rows : '';
    tile.dataset.state = slot.state;
    tile.dataset.flow = slot.flow;
    const caption = tile.querySelector('.caption');
    caption.textContent = captionText(slot);
    if (slot.caption) caption.append(' ', el('span', 'alarm', slot.caption));
  });
}

function renderFlows() {
  flowsEl.replaceChildren();
  state.flows.forEach((flow, i) => {
    const item = el('li', flow.live ? '' : 'stale', (flow.name || flow.id) + '  ' + flow.width + 'x' + flow.height);
    item.title = flow.domain + ' ' + flow.id;
    item.dataset.flow = flow.id;
    item.draggable = true;
    if (state.picked && state.picked.id === flow.id && state.picked.domain === flow.domain) item.classList.add('picked');
    item.addEventListener('dragstart', (e) => e.dataTransfer.setData('text/plain', String(i)));
    item.addEventListener('click', () => {
      state.picked = state.picked === flow ? null : flow;
      renderFlows();
    });
    flowsEl.append(item);
  });
}

async function loadWall() {
  const response = await fetch('/api/v1/wall');
  if (response.ok) {
    state.wall = await response.json();
    renderWall();
  }
}

async function loadFlows() {
  const response = await fetch('/api/v1/flows');
  if (response.ok) {
    const list = await response.json();
    const picked = state.picked;
    state.flows = list.flows;
    state.picked = picked && list.flows.find((f) => f.id === picked.id && f.domain === picked.domain) || null;
    renderFlows();
  }
}

function refreshSnapshots() {
  const now = Date.now();
  for (const tile of wallEl.children) {
    tile.querySelector('img').src = '/api/v1/slots/' + tile.dataset.slot + '/snapshot?t=' + now;
  }
}

function connectEvents() {
  const socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/v1/events');
  socket.addEventListener('open', () => { statusEl.textContent = 'live'; loadWall(); });
  // Every line changes something the wall shows: fetch the wall again rather than patch it.
  socket.addEventListener('message', () => loadWall());
  socket.addEventListener('close', () => {
    statusEl.textContent = 'reconnecting';
    setTimeout(connectEvents, 1000);
  });
}

document.querySelectorAll('#layouts button[data-grid]').forEach((button) => {
  button.addEventListener('click', () => write('PUT', '/api/v1/layout', { grid: button.dataset.grid }));
});
document.querySelectorAll('#layouts button[data-layout]').forEach((button) => {
  button.addEventListener('click', () => write('PUT', '/api/v1/layout', { layout: button.dataset.layout }));
});
document.getElementById('save').addEventListener('click', () => write('POST', '/api/v1/layout/save'));

loadWall();
loadFlows();
connectEvents();
setInterval(refreshSnapshots, 1000);
setInterval(loadFlows, 5000);
