// Messages for people: errors the server reported stay until dismissed; notes fade out.

const NOTE_MS = 5000;
const MAX_SHOWN = 6;

export function createMessages(root) {
  const shown = new Map(); // text -> { element, count, timer }

  function show(text, kind) {
    const existing = shown.get(text);
    if (existing) {
      existing.count += 1;
      existing.counter.textContent = `×${existing.count}`;
      restartTimer(text, existing, kind);
      return;
    }
    const element = document.createElement('div');
    element.className = `message ${kind}`;
    element.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    const body = document.createElement('span');
    body.className = 'text';
    body.textContent = text;
    const counter = document.createElement('span');
    counter.className = 'count';
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'close';
    close.title = 'Dismiss';
    close.textContent = '×';
    close.addEventListener('click', () => remove(text));
    element.append(body, counter, close);
    root.prepend(element);
    const entry = { element, counter, count: 1, timer: 0 };
    shown.set(text, entry);
    restartTimer(text, entry, kind);
    while (shown.size > MAX_SHOWN) remove(shown.keys().next().value);
  }

  function restartTimer(text, entry, kind) {
    clearTimeout(entry.timer);
    if (kind !== 'error') entry.timer = setTimeout(() => remove(text), NOTE_MS);
  }

  function remove(text) {
    const entry = shown.get(text);
    if (!entry) return;
    clearTimeout(entry.timer);
    entry.element.remove();
    shown.delete(text);
  }

  return {
    error(error) {
      show(error instanceof Error ? error.message : String(error), 'error');
    },
    note(text) {
      show(text, 'note');
    },
    clear() {
      for (const text of [...shown.keys()]) remove(text);
    },
  };
}
